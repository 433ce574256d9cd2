#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/text_chunks.hpp"
#include "events/frame_columns.hpp"
#include "events/typed_rows.hpp"
#include "files/archive.hpp"
#include "tables.hpp"
#include "text_encoding.hpp"
#include "views/workbook.hpp"

namespace tactrel {

// How a conversion writes its tables, beyond what every run does.
struct ConversionSettings {
    std::optional<TextEncoding> text_encoding;  // forced; none: decided from the file's texts
    bool full_note_columns = false;             // note.csv with velocity, track, MIDI channel and program
    bool bom = false;                           // each table starts with a UTF-8 byte-order mark
    bool header_names = false;                  // header lines of English names, not the labels
    std::string picture;                        // the piano-roll SVG's path; empty: none
    std::string workbook;                       // the workbook's path; empty: none
    std::string input_name;                     // the input file's name, for the picture's title
    // The threads that format the large tables' CSV text side by side
    // (1: all on the converting thread, no thread made), and the event
    // table's rows in each of their chunks. The tables are the same bytes
    // whatever the two.
    std::size_t threads = 1;
    std::size_t chunk_rows = default_chunk_rows;
    // A file of fewer event rows is converted on one thread whatever
    // `threads` says: starting the threads costs more than they save.
    std::size_t rows_for_threads = 16 * default_chunk_rows;
    // Where each table's rows go as columns (the Python module's frames):
    // with it, they go there alone, every column of them, and no table file
    // is written nor typed rows made.
    const ColumnsTaker* columns = nullptr;
};

// The parsed command line.
struct Options {
    std::string input;
    std::string output = "out.csv";  // stored; nothing reads it
    std::string data_dir = "./data";
    std::uint64_t max_file_bytes = default_max_file_bytes;  // a compressed input's bound, decompressed
    std::string database;  // the corpus database the tables also go into; empty: none
    std::string database_tables;  // the tables of it that take rows (--database-tables); empty: every one
    double wait_seconds = 180;  // the longest wait for another run's lock on the data folder
    ConversionSettings settings;
};

// What a piece holds, for the batch's summary: its header, its keys, meters
// and tempos as the beats-and-tempo table takes them (a change is a row
// where the value differs from the row before, the first value counted),
// and the rows of its text, marker, lyric and control tables.
struct PieceFigures {
    int format = 0;
    int division = 0;
    std::size_t tracks = 0;
    std::string first_key;  // such as "E major"; empty when no key is taken
    std::size_t key_changes = 0, meter_changes = 0, tempo_changes = 0;
    std::string first_meter;  // such as "3/4"
    double first_tempo = 0;   // bpm
    std::size_t lyrics = 0, texts = 0, markers = 0, controls = 0;
};

// What a conversion did, filled in as it goes, so that a failed one still
// tells which tables it wrote.
struct ConversionReport {
    std::vector<std::string> written;  // table names, in the order written
    std::size_t notes = 0;
    std::int64_t bars = 0;             // bars that start before the end of the piece
    double seconds = 0.0;              // absolute seconds of the end of the piece
    std::string text_encoding;         // the encoding the texts were read in
    PieceFigures figures;
};

// The summary's columns of a converted file's figures, and their fields
// (empty where a file has none: no key, no meter).
inline constexpr std::array<std::string_view, 13> figure_names = {
    "format",        "division",      "tracks",    "first_key",      "key_changes", "meter_changes", "tempo_changes",
    "first_meter",   "first_tempo_bpm", "lyrics", "texts",          "markers",     "controls"};
std::vector<std::string> figure_fields(const PieceFigures& figures);

// The conversion of one MIDI file's bytes: the event table, the folder
// `data_dir` (created if missing), then the tables (tables.hpp) written
// into it one after the other. Any failure ends it at once with Error; the tables
// written before it stay, and `report` names them.
// With `rows`, each table's typed rows (every column, the full note
// columns too, whatever the files have) are also handed to rows->put, run
// after run (typed_rows.hpp); an empty `data_dir` then writes no files at
// all. Without, no typed rows are made.
// With settings.threads above 1 and no `rows`, the large tables are
// formatted by that many threads and the beats-and-tempo and control tables
// beside them, each file's bytes the same as one thread's, and a failure
// leaves the same tables; the threads end before convert returns.
void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir,
             const ConversionSettings& settings, ConversionReport& report, const TypedRowsTaker* rows = nullptr);

// The same with the default settings.
ConversionReport convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir);

// The tables of a conversion as the sheets of its workbook, in the order
// the run writes them, their headers the columns' names; and the sheet
// after them that says what each column is.
std::vector<SheetLayout> table_layouts(bool full_note_columns = false);
TextSheet about_sheet(bool full_note_columns = false);

// The workbook of a conversion's tables: its taker() fills each table's
// sheets with the table's typed rows as the conversion hands them on, and
// then hands them on to `next`, if any; close() adds the about sheet and
// completes the workbook (or throws Error, as WorkbookWriter::close does).
struct TablesWorkbook {
    WorkbookWriter book;
    std::vector<SheetLayout> layouts;
    const TypedRowsTaker* next;
    bool full_note_columns;

    TablesWorkbook(const std::string& path, bool full_note_columns, const WorkbookLimits& limits = {},
                   const WorkbookProperties& properties = {}, const TypedRowsTaker* next = nullptr);
    TypedRowsTaker taker();
    void close();
};

// The conversion routine: reads the file named by `args.input` and converts
// it into `args.data_dir`.
// With `rows`, the tables' typed rows go there as well (as convert gives them).
void main(const Options& args, ConversionReport& report, const TypedRowsTaker* rows = nullptr);

// Why the picture, workbook or database target of `args` is refused before
// anything is converted, or std::nullopt: a folder, the input file, one of
// the run's own table files, another target, or for the database any file
// in the data folder. The same file by device and inode where both exist, by
// the resolved path where neither does (same_file).
std::optional<std::string> refused_output_target(const Options& args);

// After a failed run: removes from `data_dir` every table the run did not
// write, so that no table of an earlier run stands beside this run's. Returns
// the names of those that could not be removed, each with its reason.
std::vector<std::string> remove_unwritten_tables(const std::string& data_dir, const ConversionReport& report);

}  // namespace tactrel
