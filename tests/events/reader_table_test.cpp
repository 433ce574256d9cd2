// The reader writes the event table's rows itself; they must be the rows
// that cleaning its record text gives, on real files and on files built to
// reach the corners of cleaning (", " and quotes in texts, Latin-1 bytes).

#include <gtest/gtest.h>

#include "events/event_table.hpp"
#include "files/input_file.hpp"
#include "midi/reader.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;

namespace {

void expect_same_table(const Bytes& file) {
    tactrel::EventTable direct = tactrel::midi_to_csv(file);
    tactrel::EventTable cleaned = tactrel::clean_records(tactrel::midi::render_records(file));
    tactrel::convert_time_column(cleaned);
    ASSERT_EQ(direct.rows(), cleaned.rows());
    for (std::size_t r = 0; r < direct.rows(); ++r) {
        ASSERT_EQ(std::string(direct.row_text(r)), cleaned.row_text(r)) << "row " << r;
        ASSERT_EQ(direct.types[r], cleaned.types[r]) << "row " << r;
        ASSERT_EQ(direct.tick(r), cleaned.tick(r)) << "row " << r;
        ASSERT_EQ(direct.cell(r, 2), cleaned.cell(r, 2)) << "row " << r;
    }
    EXPECT_EQ(direct.columns, cleaned.columns);
    EXPECT_EQ(tactrel::event_table_text(direct), tactrel::event_table_text(cleaned));
}

}  // namespace

TEST(ReaderTable, RowsAreTheCleanedRecords) {
    auto files = testing_support::shared_midi_files("midi");
    if (testing_support::have_shared_folder("midi")) { ASSERT_FALSE(files.empty()); }
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        expect_same_table(tactrel::read_file(f));
    }

    Bytes every_byte;
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>(i));
    const Bytes built[] = {
        smf(1, 480, {track({
                        ev(0, text("Intro, part A")),                       // split into two cells
                        ev(0, text(", , x")),                               // empty cells
                        ev(0, text(",, ,")),                                // only the comma before the blank splits
                        ev(0, marker("say \"hi\", \"there\"")),             // quotes vanish, the split stays
                        ev(0, meta(0x01, {',', '"', ' ', 'a'})),            // a quote between comma and blank
                        ev(0, meta(0x01, {'c', 'a', 'f', 0xE9, ',', ' '})), // Latin-1, a split at the end
                        ev(0, meta(0x01, every_byte)),
                        ev(0, meta(0x03, {' ', 'e', 'n', 'd', ' '})),       // blanks at both ends stay
                        ev(0, key_signature(-3, true)),
                        ev(0, sysex(every_byte)),                           // the widest row
                        ev(0, end_of_track()),
                    }),
                    track({
                        ev(0, note_on(1, 60, 90)),
                        ev(5, {62, 91}),                                    // running status
                        ev(0x0FFFFFFF, {0x80, 60, 0}),
                        ev(0x0FFFFFFF, {0xE3, 0x7F, 0x7F}),
                        // no end-of-track event: the chunk ends the track
                    })}),
        smf(0, -6360, {track({ev(0, tempo(400000)), ev(0, end_of_track())})}),
    };
    for (const Bytes& file : built) expect_same_table(file);
    SKIP_WITHOUT_SHARED_FOLDER("midi");  // after the built files, which ran
}
