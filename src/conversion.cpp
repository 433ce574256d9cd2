#include "conversion.hpp"

#include <algorithm>
#include <filesystem>

#include "error.hpp"
#include "events/all_csv.hpp"
#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "exports/notes.hpp"
#include "exports/texts.hpp"
#include "text_encoding.hpp"
#include "files/input_file.hpp"
#include "midi/reader.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir,
             const ConversionSettings& settings, ConversionReport& report) {
    // 1. The event table, and the encoding of its texts.
    EventTable table = midi_to_csv(midi_bytes);
    TextDecoder decoder = open_text_decoder(settings.text_encoding ? *settings.text_encoding
                                                                   : decide_text_encoding(text_pool(table)));
    report.text_encoding = decoder.encoding.name;

    // 2. The output folder.
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec || !std::filesystem::is_directory(data_dir)) {
        throw Error("cannot create folder " + data_dir + ": " +
                    (ec ? ec.message() : std::string("a file of that name is in the way")));
    }

    // One buffer carries every table to its file.
    TextBuffer buffer;
    auto write = [&](std::string_view name, auto&& fill) {
        write_table_file_with(data_dir + "/" + std::string(name), buffer, [&](TableText& t) {
            if (settings.bom) t.out.append("\xEF\xBB\xBF");
            fill(t);
        });
        report.written.emplace_back(name);
    };

    // 3. all.csv.
    write("all.csv", [&](TableText& t) { put_event_table(table, t); });

    // 4. The time column: the reader keeps the ticks as integers already.

    // 5. The bar grid.
    BarGrid grid = build_bar_grid(table);

    // 6. The beats-and-tempo table.
    BeatsTable beats = build_beats_and_tempo(table, grid);
    write("beats_and_tempo.csv", [&](TableText& t) { put_beats_and_tempo(beats, t); });

    // 7. The tick conversion over it.
    TickConversion conv = setup_tick_conversion(beats, grid);

    // 8. Notes.
    NoteColumns columns = settings.full_note_columns ? NoteColumns::full : NoteColumns::standard;
    write("note.csv", [&](TableText& t) { report.notes = put_note_table(table, conv, columns, t); });

    // 9. Texts, markers, then lyrics.
    write("text.csv", [&](TableText& t) { put_text_table(table, conv, RecordType::Text_t, decoder, t); });
    write("marker.csv", [&](TableText& t) { put_text_table(table, conv, RecordType::Marker_t, decoder, t); });
    write("lyric.csv", [&](TableText& t) { put_text_table(table, conv, RecordType::Lyric_t, decoder, t); });

    // The piece's length: its end is the last End_track of any track.
    std::int64_t end = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) == RecordType::End_track) end = std::max(end, table.tick(r));
    }
    report.bars = grid.bars_before(end);
    if (!beats.empty()) report.seconds = get_times_t_d(conv, end).t_zettai;
}

ConversionReport convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir) {
    ConversionReport report;
    convert(midi_bytes, data_dir, ConversionSettings{}, report);
    return report;
}

void main(const Options& args, ConversionReport& report) {
    FileBytes file = read_file_bytes(args.input);
    convert(file.bytes(), args.data_dir, args.settings, report);
}

std::vector<std::string> remove_unwritten_tables(const std::string& data_dir, const ConversionReport& report) {
    std::vector<std::string> names;
    for (std::string_view name : table_names) {
        if (std::find(report.written.begin(), report.written.end(), name) == report.written.end()) {
            names.emplace_back(name);
        }
    }
    return remove_output_files(data_dir, names);
}

}  // namespace tactrel
