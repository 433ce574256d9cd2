#include "conversion.hpp"

#include <sys/stat.h>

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
#include "views/piano_roll.hpp"
#include "views/workbook.hpp"
#include "files/output_file.hpp"
#include "numbers.hpp"

namespace tactrel {

namespace {

// Creates `folder` and the folders above it that are missing.
void make_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        throw Error("cannot create folder " + folder + ": " +
                    (ec ? ec.message() : std::string("a file of that name is in the way")));
    }
}

// The folder a picture or a workbook goes into, created when missing as the
// tables' folder is, before any table is written.
void make_view_folder(const std::string& path) {
    if (path.empty()) return;
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty()) make_folder(folder);
}

// A picture or a workbook: `write` writes it whole and renames it into place.
template <class Write>
void write_view(const std::string& path, Write&& write) {
    write(path);
}

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Whether paths a and b name one file (see refused_view_target).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    bool a_is = ::stat(a.c_str(), &sa) == 0, b_is = ::stat(b.c_str(), &sb) == 0;
    if (a_is && b_is) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_is || b_is) return false;
    std::error_code ea, eb;
    std::filesystem::path ra = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea),
                          rb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
    return !ea && !eb && ra == rb;
}

}  // namespace

std::optional<std::string> refused_view_target(const Options& args) {
    const std::pair<const char*, const std::string*> targets[] = {{"--picture", &args.settings.picture},
                                                                  {"--xlsx", &args.settings.workbook}};
    for (auto [option, path] : targets) {
        const std::string& p = *path;
        if (p.empty()) continue;  // not asked for: the command line refuses an empty name
        std::string said = std::string("argument ") + option + ": \"" + p + "\" ";
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return said + "is a folder";
        if (same_file(p, args.input)) return said + "is the input file";
        for (std::string_view table : table_names) {
            if (same_file(p, args.data_dir + "/" + std::string(table))) {
                return said + "is the table file " + std::string(table) + " of this run";
            }
        }
    }
    const std::string &picture = args.settings.picture, &workbook = args.settings.workbook;
    if (!picture.empty() && !workbook.empty() && same_file(picture, workbook)) {
        return "arguments --picture and --xlsx: \"" + workbook + "\" is the target of both";
    }
    return std::nullopt;
}

void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir,
             const ConversionSettings& settings, ConversionReport& report) {
    // 1. The event table, and the encoding of its texts.
    EventTable table = midi_to_csv(midi_bytes);
    TextDecoder decoder = open_text_decoder(settings.text_encoding ? *settings.text_encoding
                                                                   : decide_text_encoding(text_pool(table)));
    report.text_encoding = decoder.encoding.name;

    // 2. The output folders.
    make_folder(data_dir);
    make_view_folder(settings.picture);
    make_view_folder(settings.workbook);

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
    std::vector<NoteRow> note_rows;
    std::vector<NoteRow>* drawn = settings.picture.empty() ? nullptr : &note_rows;
    write("note.csv", [&](TableText& t) { report.notes = put_note_table(table, conv, columns, t, drawn); });

    // 9. Texts, markers, then lyrics.
    write("text.csv", [&](TableText& t) { put_text_table(table, conv, RecordType::Text_t, decoder, t); });
    write("marker.csv", [&](TableText& t) { put_text_table(table, conv, RecordType::Marker_t, decoder, t); });
    LyricSource lyrics = lyric_source(table);
    write("lyric.csv", [&](TableText& t) { put_lyric_table(table, conv, lyrics, decoder, t); });

    // The piece's length: its end is the last End_track of any track.
    std::int64_t end = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) == RecordType::End_track) end = std::max(end, table.tick(r));
    }
    report.bars = grid.bars_before(end);
    if (!beats.empty()) report.seconds = get_times_t_d(conv, end).t_zettai;

    // The picture, after the tables.
    if (!settings.picture.empty()) {
        std::string svg =
            piano_roll_svg(piano_roll_of(table, grid, beats, note_rows, lyrics, decoder, end, settings.input_name));
        write_view(settings.picture, [&](const std::string& path) { write_output_file(path, svg); });
    }

    // The workbook last, from the tables' files: by now the notes kept for
    // the picture are gone.
    if (!settings.workbook.empty()) {
        write_view(settings.workbook, [&](const std::string& path) { write_workbook(path, table_sheets(data_dir)); });
    }
}

ConversionReport convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir) {
    ConversionReport report;
    convert(midi_bytes, data_dir, ConversionSettings{}, report);
    return report;
}

void main(const Options& args, ConversionReport& report) {
    FileBytes file = read_file_bytes(args.input);
    ConversionSettings settings = args.settings;
    settings.input_name = file_name_of(args.input);
    convert(file.bytes(), args.data_dir, settings, report);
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
