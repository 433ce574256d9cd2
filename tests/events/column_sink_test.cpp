// The row code's cells written straight into frame columns (ColumnSink, as
// the Python module takes a piece), against the typed rows the same
// conversion makes, read back cell by cell.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "conversion.hpp"
#include "error.hpp"
#include "events/frame_columns.hpp"
#include "events/typed_rows.hpp"
#include "files/input_file.hpp"
#include "numbers.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"
#include "tables.hpp"

using namespace smfw;

namespace tactrel {
namespace {

// Every table's typed rows of one conversion.
struct TypedTables {
    std::vector<TypedRows> rows = std::vector<TypedRows>(tables.size());
};
void take_typed(void* context, std::size_t table, const TypedRows& run, bool) {
    TypedRows& all = static_cast<TypedTables*>(context)->rows[table];
    all.bytes += run.bytes;
    all.rows += run.rows;
    all.columns = run.columns;
}

// Every table's columns of one conversion, as the column sink writes them.
struct ColumnTables {
    std::vector<FrameColumns> frames;
    std::vector<std::size_t> most_rows = std::vector<std::size_t>(tables.size());
    std::vector<std::size_t> closed;
};
FrameColumns& open_frame(void* context, std::size_t table, std::size_t most_rows) {
    auto* t = static_cast<ColumnTables*>(context);
    t->most_rows[table] = most_rows;
    t->frames[table].most_rows = most_rows;
    return t->frames[table];
}
void close_frame(void* context, std::size_t table) {
    auto* t = static_cast<ColumnTables*>(context);
    fit_rows(t->frames[table]);
    t->closed.push_back(table);
}

// With `threads` above 1, the event and note tables are filled in chunks
// of `chunk_rows` event rows side by side, however small the file.
ColumnTables columns_of(std::span<const std::uint8_t> bytes, std::size_t threads = 1,
                        std::size_t chunk_rows = default_chunk_rows) {
    ColumnTables t;
    for (const TableDescription& d : tables) t.frames.push_back(frame_columns(d));
    ColumnsTaker taker{open_frame, close_frame, &t};
    ConversionSettings settings;
    settings.columns = &taker;
    settings.threads = threads;
    settings.chunk_rows = chunk_rows;
    settings.rows_for_threads = 0;
    ConversionReport report;
    convert(bytes, "", settings, report);
    return t;
}

TypedTables typed_of(std::span<const std::uint8_t> bytes) {
    TypedTables t;
    TypedRowsTaker taker{take_typed, &t};
    ConversionReport report;
    convert(bytes, "", ConversionSettings{}, report, &taker);
    return t;
}

std::string text_of_cell(const FrameColumn& c, std::size_t row) {
    if (c.kind == FrameKind::field) return std::string(c.text_at(static_cast<std::size_t>(c.integers[row])));
    return std::string(c.row_text(row));
}

// Where the columns of `frame` differ from the typed rows `typed`, the
// first such cell, in a few words; empty when every cell is the same.
std::string first_difference(const FrameColumns& frame, const TypedRows& typed) {
    if (frame.rows != typed.rows) return std::to_string(frame.rows) + " rows of " + std::to_string(typed.rows);
    TypedCellReader r(typed.bytes);
    std::size_t row = 0, at = 0;
    while (!r.done()) {
        TypedCell cell = r.next();
        if (cell.tag == CellTag::row_end) {
            for (; at < frame.columns.size(); ++at) {
                if (frame.columns[at].tags[row] != CellTag::empty) return "row " + std::to_string(row) + ": a field more";
            }
            ++row, at = 0;
            continue;
        }
        if (at >= frame.columns.size()) return "row " + std::to_string(row) + ": fewer columns";
        const FrameColumn& c = frame.columns[at];
        std::string where = "row " + std::to_string(row) + ", " + c.name;
        ++at;
        if (c.kind == FrameKind::field && c.tags[row] != cell.tag) return where + ": another kind";
        char chars[max_cell_chars];
        bool same = true;
        switch (cell.tag) {
            case CellTag::integer:
                if (c.kind == FrameKind::text) {
                    same = text_of_cell(c, row) == std::to_string(cell.integer);
                } else if (c.kind == FrameKind::real) {
                    same = c.reals[row] == static_cast<double>(cell.integer);
                } else {
                    same = c.integers[row] == cell.integer && (c.missing.empty() || c.missing[row] == 0);
                }
                break;
            case CellTag::real:
                if (c.kind == FrameKind::field) {
                    same = std::memcmp(&c.integers[row], &cell.real, 8) == 0;
                } else {
                    same = std::memcmp(&c.reals[row], &cell.real, 8) == 0;
                }
                break;
            case CellTag::text: same = text_of_cell(c, row) == cell.text; break;
            case CellTag::position:
                same = text_of_cell(c, row) ==
                       std::string_view(chars, position_chars(chars, cell.integer, cell.beat, cell.offset));
                break;
            case CellTag::clock: same = text_of_cell(c, row) == std::string_view(chars, clock_chars(chars, cell.real)); break;
            case CellTag::empty:
                if (c.kind == FrameKind::nullable_integer) same = c.missing[row] == 1;
                if (c.kind == FrameKind::real) same = std::isnan(c.reals[row]);
                if (c.kind == FrameKind::text) same = text_of_cell(c, row).empty();
                break;
            case CellTag::row_end: break;
        }
        if (!same) return where + ": another value";
    }
    return "";
}

TEST(ColumnSink, EveryTableOfRealFilesHoldsTheCellsOfItsTypedRows) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    std::vector<std::string> files;
    for (const char* folder : {"midi", "midi-text", "midi-rules"}) {
        if (!testing_support::have_shared_folder(folder)) continue;
        std::vector<std::string> some = testing_support::shared_midi_files(folder);
        if (some.size() > 6) some.resize(6);
        files.insert(files.end(), some.begin(), some.end());
    }
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        FileBytes file = read_file_bytes(path);
        TypedTables typed;
        try {
            typed = typed_of(file.bytes());
        } catch (const Error&) {
            continue;  // a file the command refuses; the Python tests check its message
        }
        ColumnTables columns = columns_of(file.bytes());
        ASSERT_EQ(columns.closed.size(), tables.size());
        for (std::size_t t = 0; t < tables.size(); ++t) {
            SCOPED_TRACE(std::string(tables[t].file));
            EXPECT_EQ(columns.closed[t], t);
            EXPECT_EQ(first_difference(columns.frames[t], typed.rows[t]), "");
            if (columns.most_rows[t] > 0) {
                EXPECT_LE(columns.frames[t].rows, columns.most_rows[t]);
            }
        }
    }
}

// The event and note tables filled chunk by chunk on threads: each chunk
// lists its texts on its own, and every row still holds its own cells, as
// the typed rows have them, wherever the chunks meet (a chunk of one row,
// notes that end in a later chunk, a text again in another chunk, a chunk
// without a note).
TEST(ColumnSink, ChunksOnThreadsHoldTheCellsOfOneSink) {
    Bytes file = smf(1, 480, {track({
                                  ev(0, time_signature(3, 2)),
                                  ev(0, tempo(400000)),
                                  ev(0, text("a, b")),
                                  ev(0, marker("verse")),
                                  ev(960, text("a, b")),     // the same text, a few chunks on
                                  ev(0, key_signature(-3, true)),
                                  ev(480, marker("verse")),
                                  ev(0, end_of_track()),
                              }),
                              track({
                                  ev(0, track_name("Piano, left")),
                                  ev(0, program_change(0, 5)),
                                  ev(0, note_on(0, 60, 90)),     // C4 at 1.1.0, ends far on
                                  ev(0, note_on(0, 64, 80)),     // E4 at 1.1.0, the same position
                                  ev(120, note_on(1, 67, 70)),   // G4 on channel 2
                                  ev(0, pitch_bend(1, 9000)),
                                  ev(360, note_off(0, 64)),
                                  ev(0, note_on(1, 67, 0)),      // a note-on of velocity 0 ends G4
                                  ev(0, control_change(0, 7, 100)),
                                  ev(0, lyric("la")),
                                  ev(480, note_on(0, 63, 60)),   // Eb4, in the key of C minor
                                  ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})),
                                  ev(240, note_off(0, 63)),
                                  ev(240, note_off(0, 60)),
                                  ev(0, note_on(0, 60, 50)),     // C4 again, never ended
                                  ev(0, end_of_track()),
                              })});
    TypedTables typed = typed_of(file);
    struct Case {
        std::size_t threads, chunk_rows;
    } cases[] = {{2, 1}, {3, 2}, {4, 3}, {2, 5}, {3, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, chunks of " + std::to_string(c.chunk_rows) + " rows");
        ColumnTables columns = columns_of(file, c.threads, c.chunk_rows);
        ASSERT_EQ(columns.closed.size(), tables.size());
        for (std::size_t t = 0; t < tables.size(); ++t) {
            SCOPED_TRACE(std::string(tables[t].file));
            EXPECT_EQ(first_difference(columns.frames[t], typed.rows[t]), "");
        }
    }
}

TEST(ColumnSink, ChunksOnThreadsHoldTheCellsOfRealFiles) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    std::vector<std::string> files = testing_support::shared_midi_files("midi");
    if (files.size() > 4) files.resize(4);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        FileBytes file = read_file_bytes(path);
        TypedTables typed;
        try {
            typed = typed_of(file.bytes());
        } catch (const Error&) {
            continue;
        }
        ColumnTables columns = columns_of(file.bytes(), 3, 7);
        ASSERT_EQ(columns.closed.size(), tables.size());
        for (std::size_t t = 0; t < tables.size(); ++t) {
            SCOPED_TRACE(std::string(tables[t].file));
            EXPECT_EQ(first_difference(columns.frames[t], typed.rows[t]), "");
        }
    }
}

// A piece of repeated positions, names and texts: each listed once where
// it comes again, every row still holding its own.
TEST(ColumnSink, ATextMetAgainIsListedOnceAndEveryRowKeepsItsOwn) {
    Bytes file = smf(1, 480, {track({
                                  ev(0, time_signature(4, 2)),
                                  ev(0, note_on(0, 60, 90)),   // C4 at 1.1.0
                                  ev(0, note_on(0, 64, 90)),   // E4 at 1.1.0, the same position
                                  ev(0, note_on(0, 67, 90)),   // G4 at 1.1.0
                                  ev(480, note_off(0, 60)),    // all three end at 1.2.0
                                  ev(0, note_off(0, 64)),
                                  ev(0, note_off(0, 67)),
                                  ev(0, note_on(0, 72, 90)),   // C5 at 1.2.0: the name C again
                                  ev(480, note_off(0, 72)),
                                  ev(0, text("a, b")),         // the same text twice, apart
                                  ev(0, marker("m")),
                                  ev(0, text("a, b")),
                                  ev(0, end_of_track()),
                              })});
    ColumnTables t = columns_of(file);
    auto column = [&](std::string_view table, std::string_view name) -> const FrameColumn& {
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (tables[i].sheet != table) continue;
            for (const FrameColumn& c : t.frames[i].columns) {
                if (c.name == name) return c;
            }
        }
        throw std::logic_error("no column " + std::string(name));
    };
    struct Case {
        std::string_view table, column;
        std::vector<std::string> rows;
        std::size_t listed;
    } cases[] = {
        {"note", "start_position", {"1.1.0", "1.1.0", "1.1.0", "1.2.0"}, 2},
        {"note", "end_position", {"1.2.0", "1.2.0", "1.2.0", "1.3.0"}, 2},
        {"note", "name", {"C", "E", "G", "C"}, 3},
        {"text", "text", {"a, b", "a, b"}, 1},
        {"all", "type", {"Header", "Start_track", "Time_signature", "Note_on_c", "Note_on_c", "Note_on_c",
                         "Note_off_c", "Note_off_c", "Note_off_c", "Note_on_c", "Note_off_c", "Text_t", "Marker_t",
                         "Text_t", "End_track", "End_of_file"}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + std::string(c.column));
        const FrameColumn& col = column(c.table, c.column);
        std::vector<std::string> rows;
        for (std::size_t r = 0; r < col.integers.size(); ++r) rows.emplace_back(col.row_text(r));
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(col.text_count(), c.listed);
    }
}

}  // namespace
}  // namespace tactrel
