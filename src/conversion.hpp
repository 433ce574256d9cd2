#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text_encoding.hpp"

namespace tactrel {

// How a conversion writes its tables, beyond what every run does.
struct ConversionSettings {
    std::optional<TextEncoding> text_encoding;  // forced; none: decided from the file's texts
    bool full_note_columns = false;             // note.csv with velocity, track, MIDI channel and program
    bool bom = false;                           // each table starts with a UTF-8 byte-order mark
    std::string picture;                        // the piano-roll SVG's path; empty: none
    std::string workbook;  // the workbook's path; empty: none
};

// The parsed command line.
struct Options {
    std::string input;
    std::string output = "out.csv";  // stored; nothing reads it
    std::string data_dir = "./data";
    double wait_seconds = 180;  // the longest wait for another run's lock on the data folder
    ConversionSettings settings;
};

// The six tables, in the order a run writes them.
inline constexpr std::array<std::string_view, 6> table_names = {
    "all.csv", "beats_and_tempo.csv", "note.csv", "text.csv", "marker.csv", "lyric.csv"};

// What a conversion did, filled in as it goes, so that a failed one still
// tells which tables it wrote.
struct ConversionReport {
    std::vector<std::string> written;  // table names, in the order written
    std::size_t notes = 0;
    std::int64_t bars = 0;             // bars that start before the end of the piece
    double seconds = 0.0;              // absolute seconds of the end of the piece
    std::string text_encoding;         // the encoding the texts were read in
};

// The conversion of one MIDI file's bytes: the event table, the folder
// `data_dir` (created if missing), then the six tables written into it one
// after the other. Any failure ends it at once with Error; the tables
// written before it stay, and `report` names them.
void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir,
             const ConversionSettings& settings, ConversionReport& report);

// The same with the default settings.
ConversionReport convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir);

// The conversion routine: reads the file named by `args.input` and converts
// it into `args.data_dir`.
void main(const Options& args, ConversionReport& report);

// After a failed run: removes from `data_dir` every table the run did not
// write, so that no table of an earlier run stands beside this run's. Returns
// the names of those that could not be removed, each with its reason.
std::vector<std::string> remove_unwritten_tables(const std::string& data_dir, const ConversionReport& report);

}  // namespace tactrel
