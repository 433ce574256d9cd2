#include "conversion.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "error.hpp"
#include "events/all_csv.hpp"
#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "exports/channels.hpp"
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
#include "tables.hpp"

namespace tactrel {

namespace {

// The most bars a picture draws: a file of a few bytes can ask for millions.
constexpr std::int64_t max_drawn_bars = 20000;

// What the piano roll draws, from the tables of one conversion.
PianoRoll piano_roll_of(const EventTable& table, const BarGrid& grid, const BeatsTable& beats,
                        std::vector<NoteRow>& notes, const LyricSource& lyrics, TextDecoder& decoder,
                        std::int64_t end) {
    PianoRoll roll;
    roll.ticks_per_quarter = grid.d;
    // 1. Bars: the pickup before bar 1 (counted back from it), then the bars
    // of the grid that start before the end of the piece.
    const BarSpan& first = grid.spans.front();
    std::vector<RollBar> pickup;
    for (std::int64_t s = first.start - first.length; s + first.length > 0 && pickup.size() < 16; s -= first.length) {
        Bar b = grid.containing(s);
        pickup.push_back(RollBar{b.number, b.start, b.length, static_cast<int>(b.numerator),
                                 static_cast<int>(b.denominator)});
    }
    roll.bars.assign(pickup.rbegin(), pickup.rend());
    for (const BarSpan& s : grid.spans) {
        for (std::int64_t i = 0; i < s.count && s.start + i * s.length < std::max<std::int64_t>(end, 1); ++i) {
            if (static_cast<std::int64_t>(roll.bars.size()) >= max_drawn_bars) break;
            Bar b = grid.bar_in(s, i);
            roll.bars.push_back(RollBar{b.number, b.start, b.length, static_cast<int>(b.numerator),
                                        static_cast<int>(b.denominator)});
        }
    }
    // 2. Notes, as the note table gave them.
    roll.notes = std::move(notes);
    // 3. Meter, tempo and key where they change, from the runs of the
    // beats-and-tempo table.
    const BeatsRow* last = nullptr;
    for (const BeatsRun& run : beats.runs) {
        const BeatsRow& r = run.first;
        std::string text;
        auto add = [&](const std::string& part) { text += (text.empty() ? "" : "  ") + part; };
        if (!last || r.numerator != last->numerator || r.denominator != last->denominator) {
            add(std::to_string(r.numerator) + "/" + std::to_string(r.denominator));
        }
        if (!last || r.tempo != last->tempo) {
            std::string bpm;
            put_double(bpm, r.tempo);
            add("\u2669=" + bpm);
        }
        if (!last || r.chou != last->chou || r.major != last->major) {
            add("key " + std::to_string(r.chou) + (r.major == Mode::minor ? " minor" : r.major ? " major" : ""));
        }
        if (!text.empty()) roll.changes.push_back(RollLabel{r.tick, text});
        last = &r;
    }
    // 4. Markers, lyrics and the first title, decoded as the tables are.
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        if (type == RecordType::Marker_t) roll.markers.push_back(RollLabel{table.tick(r), decode_text(decoder, table.text_bytes(r))});
        if (is_lyric(table, lyrics, r)) roll.lyrics.push_back(RollLabel{table.tick(r), decode_text(decoder, table.text_bytes(r))});
        if (type == RecordType::Title_t && roll.title.empty()) roll.title = decode_text(decoder, table.text_bytes(r));
    }
    return roll;
}

}  // namespace

// What a conversion writes its tables from: the event table and what is
// built over it, each built when a table first needs it, so that a failure
// on the way leaves the tables written before it.
struct TableSources {
    const EventTable& table;
    const ConversionSettings& settings;
    ConversionReport& report;
    TextDecoder& decoder;
    std::vector<NoteRow>* drawn;  // the notes kept for the picture; none without one
    std::vector<TrackNotes> track_notes = {};  // each track's notes, from the note table

    std::optional<BarGrid> grid_ = {};
    std::optional<BeatsTable> beats_ = {};
    std::optional<TickConversion> conv_ = {};
    std::optional<LyricSource> lyrics_ = {};

    const BarGrid& grid() {
        if (!grid_) grid_.emplace(build_bar_grid(table));
        return *grid_;
    }
    const BeatsTable& beats() {
        if (!beats_) beats_.emplace(build_beats_and_tempo(table, grid()));
        return *beats_;
    }
    const TickConversion& conv() {
        if (!conv_) conv_.emplace(setup_tick_conversion(beats(), grid()));
        return *conv_;
    }
    const LyricSource& lyrics() {
        if (!lyrics_) lyrics_.emplace(lyric_source(table));
        return *lyrics_;
    }
};

namespace table_rows {
void all(TableSources& s, TableText& t) { put_event_table(s.table, t); }
void beats_and_tempo(TableSources& s, TableText& t) { put_beats_and_tempo(s.beats(), t); }
void note(TableSources& s, TableText& t) {
    NoteColumns columns = s.settings.full_note_columns ? NoteColumns::full : NoteColumns::standard;
    s.report.notes = put_note_table(s.table, s.conv(), columns, t, s.drawn, &s.track_notes);
}
void text(TableSources& s, TableText& t) { put_text_table(s.table, s.conv(), RecordType::Text_t, s.decoder, t); }
void marker(TableSources& s, TableText& t) { put_text_table(s.table, s.conv(), RecordType::Marker_t, s.decoder, t); }
void lyric(TableSources& s, TableText& t) { put_lyric_table(s.table, s.conv(), s.lyrics(), s.decoder, t); }
// After the note table, whose notes it counts.
void track(TableSources& s, TableText& t) { put_track_table(s.table, s.conv(), s.track_notes, s.decoder, t); }
void control(TableSources& s, TableText& t) { put_control_table(s.table, s.conv(), t); }
}  // namespace table_rows

namespace {

// The name of a key: "E major", "C# minor".
std::string key_name(std::int32_t sharps, Mode mode) {
    static constexpr std::array<std::string_view, 15> major = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                                               "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
    static constexpr std::array<std::string_view, 15> minor = {"Ab", "Eb", "Bb", "F",  "C",  "G",  "D", "A",
                                                               "E",  "B",  "F#", "C#", "G#", "D#", "A#"};
    if (sharps < -7 || sharps > 7) return std::to_string(sharps) + (mode == Mode::minor ? " minor" : " major");
    auto i = static_cast<std::size_t>(sharps + 7);
    return std::string(mode == Mode::minor ? minor[i] : major[i]) + (mode == Mode::minor ? " minor" : " major");
}

PieceFigures figures_of(const EventTable& table, const BeatsTable& beats, const LyricSource& lyrics) {
    PieceFigures f;
    f.format = table.header().format;
    f.division = table.header().division;
    f.tracks = table.track_starts().size();
    const BeatsRow* last = nullptr;
    for (const BeatsRun& run : beats.runs) {
        const BeatsRow& r = run.first;
        if (!last || r.numerator != last->numerator || r.denominator != last->denominator) {
            if (!last) f.first_meter = std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
            ++f.meter_changes;
        }
        if (!last || r.tempo != last->tempo) {
            if (!last) f.first_tempo = r.tempo;
            ++f.tempo_changes;
        }
        if (r.major && (!last || r.chou != last->chou || r.major != last->major)) {
            if (f.first_key.empty()) f.first_key = key_name(r.chou, *r.major);
            ++f.key_changes;
        }
        last = &r;
    }
    std::array<std::size_t, record_kinds.size()> rows_of{};
    for (std::size_t r = 0; r < table.rows(); ++r) ++rows_of[static_cast<std::size_t>(table.type(r))];
    auto count = [&](RecordType t) { return rows_of[static_cast<std::size_t>(t)]; };
    f.texts = count(RecordType::Text_t);
    f.markers = count(RecordType::Marker_t);
    for (RecordType t : {RecordType::Poly_aftertouch_c, RecordType::Control_c, RecordType::Program_c,
                         RecordType::Channel_aftertouch_c, RecordType::Pitch_bend_c}) {
        f.controls += count(t);
    }
    if (lyrics.type == RecordType::Lyric_t) {
        f.lyrics = count(RecordType::Lyric_t);
    } else {
        for (std::size_t r = lyrics.from; r < lyrics.to; ++r) f.lyrics += is_lyric(table, lyrics, r);
    }
    return f;
}

std::vector<std::string_view> column_names(const TableDescription& d, bool full_note_columns) {
    std::vector<std::string_view> names;
    for (const Column& c : written_columns(d, full_note_columns)) names.push_back(c.name);
    return names;
}

}  // namespace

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

    // 3. The tables, one after the other, through one buffer. The ticks are
    // integers from the reader on; the bar grid, the beats-and-tempo table
    // and the tick conversion over it are built for the first table that
    // needs them.
    std::vector<NoteRow> note_rows;
    TableSources sources{.table = table,
                         .settings = settings,
                         .report = report,
                         .decoder = decoder,
                         .drawn = settings.picture.empty() ? nullptr : &note_rows};
    TextBuffer buffer;
    for (const TableDescription& d : tables) {
        std::vector<std::string_view> names = column_names(d, settings.full_note_columns);
        write_table_file_with(data_dir + "/" + std::string(d.file), buffer, [&](TableText& t) {
            if (settings.bom) t.out.append("\xEF\xBB\xBF");
            t.named = settings.header_names;
            t.names = names;
            d.write(sources, t);
        });
        report.written.emplace_back(d.file);
    }

    // The piece's length: its end is the last End_track of any track.
    std::int64_t end = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) == RecordType::End_track) end = std::max(end, table.tick(r));
    }
    report.bars = sources.grid().bars_before(end);
    report.figures = figures_of(table, sources.beats(), sources.lyrics());
    if (!sources.beats().empty()) report.seconds = get_times_t_d(sources.conv(), end).t_zettai;

    // The picture, after the tables.
    if (!settings.picture.empty()) {
        write_output_file(settings.picture, piano_roll_svg(piano_roll_of(table, sources.grid(), sources.beats(), note_rows,
                                                                         sources.lyrics(), decoder, end)));
    }

    // The workbook last, from the tables' files: by now the notes kept for
    // the picture are gone.
    if (!settings.workbook.empty()) write_workbook(settings.workbook, table_sheets(data_dir, settings.full_note_columns));
}

std::vector<std::string> figure_fields(const PieceFigures& f) {
    std::string tempo;
    if (f.tempo_changes > 0) put_double(tempo, f.first_tempo);
    auto n = [](std::size_t v) { return std::to_string(v); };
    return {std::to_string(f.format), std::to_string(f.division), n(f.tracks),        f.first_key,
            n(f.key_changes),         n(f.meter_changes),         n(f.tempo_changes), f.first_meter,
            tempo,                    n(f.lyrics),                n(f.texts),         n(f.markers),
            n(f.controls)};
}

std::vector<SheetSource> table_sheets(const std::string& data_dir, bool full_note_columns) {
    std::vector<SheetSource> sheets;
    for (const TableDescription& d : tables) {
        SheetSource s{std::string(d.sheet), data_dir + "/" + std::string(d.file), {}, {}, d.further_fields};
        for (const Column& c : written_columns(d, full_note_columns)) {
            bool number = c.kind == ColumnKind::integer || c.kind == ColumnKind::real;
            s.columns.push_back(number ? CellKind::number : CellKind::text);
            s.labels.emplace_back(c.name);
        }
        if (d.further_fields) s.columns.push_back(CellKind::field);
        sheets.push_back(std::move(s));
    }
    // Last, what the sheets' names are in the table files.
    SheetSource about{"about", "", {}, {}, false, {{"table", "column", "csv_label", "kind"}}};
    for (const TableDescription& d : tables) {
        for (const Column& c : written_columns(d, full_note_columns)) {
            about.rows.push_back({std::string(d.file), std::string(c.name), std::string(c.label),
                                  std::string(kind_name(c.kind))});
        }
        if (d.further_fields) about.rows.push_back({std::string(d.file), "field3, field4, ...", "3, 4, ...", "text"});
    }
    about.rows.push_back({"", "", "", ""});
    about.rows.push_back({"The sheets head their columns with the names above, \"row\" (the row number) first; "
                          "the table files head them with their labels (an empty field first), or with the names "
                          "under --header names. Clock texts m:ss:hh are minutes, seconds and hundredths.",
                          "", "", ""});
    sheets.push_back(std::move(about));
    return sheets;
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
    for (const TableDescription& d : tables) {
        if (std::find(report.written.begin(), report.written.end(), d.file) == report.written.end()) {
            names.emplace_back(d.file);
        }
    }
    return remove_output_files(data_dir, names);
}

}  // namespace tactrel
