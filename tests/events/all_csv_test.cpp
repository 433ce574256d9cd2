// all.csv is the midicsv records, cleaned: each line trimmed, split at every
// ", ", every double quote deleted, Latin-1 as UTF-8, then written as a
// table file. Checked against that rule applied literally to the records,
// on real files and on files built to reach the corners of cleaning.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/all_csv.hpp"
#include "events/midicsv.hpp"
#include "files/input_file.hpp"
#include "midi/reader.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;

namespace {

std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The cleaning rule and the table layout, literally, over record text.
std::string cleaned_table(const std::string& records) {
    std::vector<std::vector<std::string>> rows;
    std::size_t columns = 0;
    std::size_t at = 0;
    while (at < records.size()) {
        std::size_t end = records.find('\n', at);
        std::string line = latin1_to_utf8(records.substr(at, end - at));
        at = end + 1;
        line.erase(0, line.find_first_not_of(" \t\r\n"));
        line.erase(line.find_last_not_of(" \t\r\n") + 1);
        std::vector<std::string> cells;
        std::size_t from = 0;
        for (;;) {
            std::size_t sep = line.find(", ", from);
            cells.push_back(line.substr(from, sep == std::string::npos ? std::string::npos : sep - from));
            if (sep == std::string::npos) break;
            from = sep + 2;
        }
        for (std::string& c : cells) std::erase(c, '"');
        columns = std::max(columns, cells.size());
        rows.push_back(cells);
    }
    std::string out;
    for (std::size_t c = 0; c < columns; ++c) out += "," + std::to_string(c);
    out += "\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += std::to_string(r);
        for (std::size_t c = 0; c < columns; ++c) {
            out += ',';
            if (c >= rows[r].size()) continue;
            const std::string& cell = rows[r][c];
            out += cell.find_first_of(",\r\n") == std::string::npos ? cell : "\"" + cell + "\"";
        }
        out += "\n";
    }
    return out;
}

void expect_cleaned_records(const Bytes& file) {
    tactrel::EventTable table = tactrel::midi_to_csv(file);
    EXPECT_EQ(tactrel::event_table_text(table), cleaned_table(tactrel::render_records(table)));
}

}  // namespace

TEST(AllCsv, RowsAreTheCleanedRecords) {
    Bytes every_byte;
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>(i));
    const Bytes built[] = {
        smf(1, 480, {track({
                        ev(0, text("Intro, part A")),                       // split into two cells
                        ev(0, text(", , x")),                               // empty cells
                        ev(0, text(",, ,")),                                // only the comma before the blank splits
                        ev(0, text("a,b")),                                 // a comma without blank is quoted
                        ev(0, marker("say \"hi\", \"there\"")),             // quotes vanish, the split stays
                        ev(0, meta(0x01, {',', '"', ' ', 'a'})),            // a quote between comma and blank
                        ev(0, meta(0x01, {'c', 'a', 'f', 0xE9, ',', ' '})), // Latin-1, a split at the end
                        ev(0, meta(0x01, every_byte)),
                        ev(0, meta(0x03, {' ', 'e', 'n', 'd', ' '})),       // blanks at both ends stay
                        ev(0, meta(0x59, {0x01})),                          // too short: an unknown meta event
                        ev(0, key_signature(-3, true)),
                        ev(0, sysex(every_byte)),                           // the widest row
                        ev(0, end_of_track()),
                    }),
                    track({
                        ev(0, note_on(1, 60, 90)),
                        ev(5, {62, 91}),                                    // running status
                        ev(0, {0xC3, 5}),                                   // program: five cells
                        ev(0x0FFFFFFF, {0x80, 60, 0}),
                        ev(0x0FFFFFFF, {0xE3, 0x7F, 0x7F}),
                        // no end-of-track event: the chunk ends the track
                    })}),
        smf(0, -6360, {track({ev(0, tempo(400000)), ev(0, end_of_track())})}),
        smf(1, 96, {track({ev(0, {0xC0, 1}), ev(0, end_of_track())})}),  // no row wider than five cells
    };
    for (const Bytes& file : built) expect_cleaned_records(file);

    auto files = testing_support::shared_midi_files("midi");
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        expect_cleaned_records(tactrel::read_file(f));
    }
}
