#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion.hpp"
#include "error.hpp"
#include "events/table_file.hpp"
#include "events/typed_rows.hpp"
#include "support/run_tool.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"
#include "tables.hpp"

using namespace smfw;
using testing_support::read_file_text;
using testing_support::TempDir;

namespace {

// Every table's typed runs as a conversion hands them on, each checked as
// bytes from a pipe would be.
struct TypedTables {
    std::vector<std::string> bytes = std::vector<std::string>(tactrel::tables.size());
    std::vector<std::size_t> rows = std::vector<std::size_t>(tactrel::tables.size());
    std::vector<std::size_t> columns = std::vector<std::size_t>(tactrel::tables.size());
    std::vector<std::string> faults;
};
void take_typed(void* context, std::size_t table, const tactrel::TypedRows& run, bool) {
    auto* t = static_cast<TypedTables*>(context);
    std::string fault = tactrel::typed_rows_fault(run.bytes, run.rows, run.columns);
    if (!fault.empty()) t->faults.push_back(std::string(tactrel::tables[table].file) + ": " + fault);
    if (run.first_row != t->rows[table]) t->faults.push_back(std::string(tactrel::tables[table].file) + ": a gap");
    t->bytes[table] += run.bytes;
    t->rows[table] += run.rows;
    t->columns[table] = run.columns;
}

// The tag a cell of a column of `kind` has when it holds a value.
tactrel::CellTag tag_of(tactrel::ColumnKind kind) {
    switch (kind) {
        case tactrel::ColumnKind::integer: return tactrel::CellTag::integer;
        case tactrel::ColumnKind::real: return tactrel::CellTag::real;
        case tactrel::ColumnKind::text: return tactrel::CellTag::text;
        case tactrel::ColumnKind::position: return tactrel::CellTag::position;
        case tactrel::ColumnKind::clock: return tactrel::CellTag::clock;
    }
    return tactrel::CellTag::empty;
}

// Where a cell's kind is not the one its column is described with, the
// first such cell; empty when every cell is. A cell may be empty; all.csv's
// further fields hold numbers or texts.
std::string kind_fault(const tactrel::TableDescription& d, const std::string& bytes) {
    tactrel::TypedCellReader r(bytes);
    std::size_t row = 0, column = 0;
    while (!r.done()) {
        tactrel::TypedCell c = r.next();
        if (c.tag == tactrel::CellTag::row_end) {
            ++row, column = 0;
            continue;
        }
        bool fits = c.tag == tactrel::CellTag::empty;
        if (column < d.columns.size()) {
            fits = fits || c.tag == tag_of(d.columns[column].kind);
        } else {
            fits = fits || (d.further_fields && (c.tag == tactrel::CellTag::integer || c.tag == tactrel::CellTag::text));
        }
        if (!fits) {
            return "row " + std::to_string(row) + ", column " + std::to_string(column) + ": a cell of tag " +
                   std::to_string(static_cast<int>(c.tag));
        }
        ++column;
    }
    return "";
}

// The file's text after its header line.
std::string rows_of(const std::string& file_text) { return file_text.substr(file_text.find('\n') + 1); }

// For every table of `midi`, with the standard and the full settings: the
// typed rows replayed into the CSV text are the table file's rows (the
// file's first cells where it has fewer columns), of the widest row's
// cells, each cell of its column's kind; the files beside the typed rows
// are those a conversion without them writes.
void expect_typed_rows_are_the_tables(const Bytes& midi) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "--note-columns full --header names --bom" : "default options");
        TempDir dir;
        tactrel::ConversionSettings settings;
        settings.full_note_columns = settings.header_names = settings.bom = full;
        tactrel::ConversionReport alone, beside;
        bool converted = true;
        try {
            tactrel::convert(midi, dir.path + "/alone", settings, alone);
        } catch (const tactrel::Error&) {
            converted = false;
        }
        TypedTables typed;
        tactrel::TypedRowsTaker taker{take_typed, &typed};
        if (!converted) {
            EXPECT_THROW(tactrel::convert(midi, dir.path + "/beside", settings, beside, &taker), tactrel::Error);
            return;
        }
        tactrel::convert(midi, dir.path + "/beside", settings, beside, &taker);
        EXPECT_THAT(typed.faults, testing::IsEmpty());
        for (std::size_t i = 0; i < tactrel::tables.size(); ++i) {
            const tactrel::TableDescription& d = tactrel::tables[i];
            SCOPED_TRACE(d.file);
            std::string file = read_file_text(dir.path + "/beside/" + std::string(d.file));
            EXPECT_TRUE(file == read_file_text(dir.path + "/alone/" + std::string(d.file)));
            std::size_t file_columns = tactrel::written_columns(d, full).size();
            tactrel::TableText replayed;
            tactrel::FirstCells<tactrel::TableText> cut{replayed, file_columns < d.columns.size() ? file_columns
                                                                                                   : SIZE_MAX};
            tactrel::replay_rows(typed.bytes[i], cut);
            EXPECT_EQ(std::string(replayed.text()), rows_of(file));
            EXPECT_EQ(kind_fault(d, typed.bytes[i]), "");
            if (typed.rows[i] > 0 && !d.further_fields) {
                EXPECT_EQ(typed.columns[i], d.columns.size());
            }
        }
    }
}

}  // namespace

// Small files made to hold every kind of cell: notes across a key and a
// meter change, texts that CSV quotes, bytes above 0x7F, every control
// message, a sysex, a track without notes.
TEST(TypedRowsOfTables, ReplayedTheyAreTheTablesOfSmallFiles) {
    const struct {
        const char* name;
        Bytes midi;
    } files[] = {
        {"notes, keys, meters and tempos",
         smf(1, 480,
             {track({
                  ev(0, time_signature(3, 2)),   // 3/4
                  ev(0, tempo(500000)),          // 120 bpm
                  ev(0, key_signature(-3, true)),  // C minor
                  ev(720, tempo(400000)),        // 150 bpm inside bar 1
                  ev(720, time_signature(6, 3)),  // 6/8 from bar 2
                  ev(0, key_signature(2, false)),  // D major
                  ev(0, end_of_track()),
              }),
              track({
                  ev(0, track_name("piano, \"left\"")),
                  ev(0, instrument_name("Gr\xE4nd")),  // a Latin-1 byte
                  ev(0, program_change(0, 0)),
                  ev(0, note_on(0, 63, 90)),   // Eb4
                  ev(480, note_off(0, 63)),
                  ev(0, note_on(0, 66, 1)),    // F#4 after the key changes
                  ev(1440, note_on(0, 66, 0)),  // a note-on of velocity 0 ends it
                  ev(0, note_on(9, 36, 127)),  // a drum never ended
                  ev(0, end_of_track()),
              })})},
        {"texts, lyrics, controls and a sysex",
         smf(0, 96,
             {track({
                 ev(0, text("a, b \"quoted\"\r\nnext line")),
                 ev(0, marker("Verse 1")),
                 ev(24, lyric("la\xE9")),
                 ev(0, control_change(1, 64, 127)),  // sustain
                 ev(0, control_change(1, 3, 5)),     // an undefined controller
                 ev(0, pitch_bend(1, -8192)),
                 ev(0, {0xD1, 0x40}),                // channel pressure
                 ev(0, {0xA1, 60, 30}),              // key pressure
                 ev(0, program_change(15, 127)),
                 ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})),
                 ev(6000, end_of_track()),  // past a minute at 120 bpm
             })})},
        {"no notes, no texts", smf(1, 480, {track({ev(0, end_of_track())}), track({ev(0, end_of_track())})})},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        expect_typed_rows_are_the_tables(f.midi);
    }
}

// A sample of the real files, each read in place.
TEST(TypedRowsOfTables, ReplayedTheyAreTheTablesOfSharedFiles) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    std::vector<std::string> sample;
    for (const char* folder : {"midi", "midi-edge", "midi-text", "midi-rules"}) {
        std::vector<std::string> files = testing_support::shared_midi_files(folder);
        for (std::size_t i = 0; i < files.size(); i += 4) sample.push_back(files[i]);
    }
    ASSERT_FALSE(sample.empty());
    for (const std::string& path : sample) {
        SCOPED_TRACE(path);
        std::string bytes = read_file_text(path);
        expect_typed_rows_are_the_tables(Bytes(bytes.begin(), bytes.end()));
    }
}
