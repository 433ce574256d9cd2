#include "conversion.hpp"

#include <filesystem>

#include "error.hpp"
#include "events/all_csv.hpp"
#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "exports/notes.hpp"
#include "exports/texts.hpp"
#include "files/input_file.hpp"
#include "midi/reader.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir) {
    // 1. The event table.
    EventTable table = midi_to_csv(midi_bytes);

    // 2. The output folder.
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec || !std::filesystem::is_directory(data_dir)) {
        throw Error("cannot create folder " + data_dir + ": " +
                    (ec ? ec.message() : std::string("a file of that name is in the way")));
    }

    // One buffer carries every table to its file.
    TextBuffer buffer;

    // 3. all.csv, before the time column is converted.
    write_table_file_with(data_dir + "/all.csv", buffer, [&](TableText& t) { put_event_table(table, t); });

    // 4. The time column: the reader keeps the ticks as integers already.

    // 5. The bar grid.
    BarGrid grid = build_bar_grid(table);

    // 6. The beats-and-tempo table.
    BeatsTable beats = build_beats_and_tempo(table, grid);
    write_table_file_with(data_dir + "/beats_and_tempo.csv", buffer,
                          [&](TableText& t) { put_beats_and_tempo(beats, t); });

    // 7. The tick conversion over it.
    TickConversion conv = setup_tick_conversion(beats, grid);

    // 8. Notes.
    write_table_file_with(data_dir + "/note.csv", buffer, [&](TableText& t) { put_note_table(table, conv, t); });

    // 9. Texts, then markers.
    write_table_file_with(data_dir + "/text.csv", buffer,
                          [&](TableText& t) { put_text_table(table, conv, RecordType::Text_t, t); });
    write_table_file_with(data_dir + "/marker.csv", buffer,
                          [&](TableText& t) { put_text_table(table, conv, RecordType::Marker_t, t); });
}

void main(const Options& args) {
    FileBytes file = read_file_bytes(args.input);
    convert(file.bytes(), "./data");
}

}  // namespace tactrel
