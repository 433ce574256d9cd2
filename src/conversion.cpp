#include "conversion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "error.hpp"
#include "events/all_csv.hpp"
#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "events/text_chunks.hpp"
#include "exports/channels.hpp"
#include "exports/notes.hpp"
#include "exports/texts.hpp"
#include "text_encoding.hpp"
#include "files/archive.hpp"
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

// The folder that holds the file `path`, as a path.
std::string folder_of(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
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
    bool full_note_columns;       // the note rows as written: all columns, or the standard ones
    std::vector<TrackNotes> track_notes = {};  // each track's notes, from the note table
    // With the threads: starts the table made beside all.csv, once all.csv's
    // file is open (a lock another run holds is met there, named by it).
    std::function<void()> start_beside_all = {};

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

// The sinks a table's rows are said to: the CSV text alone (no typed rows
// asked for), the typed rows alone (no files), or both at once. The row
// code runs once, on the one there is.
struct TableSinks {
    TableText* csv = nullptr;
    TypedRowSink* typed = nullptr;
    CsvAndTypedSinks* both = nullptr;
    // With the CSV text alone into a file: the threads that format the
    // large tables chunk by chunk, the text's header line first; none:
    // every table on this thread, as it says its rows.
    TextChunks* chunks = nullptr;
    ColumnSink* columns = nullptr;
};

namespace {

template <class RowCode>
void say_rows(TableSinks& k, RowCode&& code) {
    if (k.columns) return code(*k.columns);
    if (k.both) return code(*k.both);
    if (k.typed) return code(*k.typed);
    code(*k.csv);
}

}  // namespace

namespace table_rows {
void all(TableSources& s, TableSinks& k) {
    if (k.chunks) {
        if (s.start_beside_all) s.start_beside_all();
        return write_event_table(s.table, *k.csv, *k.chunks);
    }
    say_rows(k, [&](auto& sink) { put_event_table(s.table, sink); });
}
void beats_and_tempo(TableSources& s, TableSinks& k) {
    say_rows(k, [&](auto& sink) { put_beats_and_tempo(s.beats(), sink); });
}
void note(TableSources& s, TableSinks& k) {
    NoteColumns columns = s.full_note_columns ? NoteColumns::full : NoteColumns::standard;
    if (k.chunks) {
        s.report.notes = write_note_table(s.table, s.conv(), columns, *k.csv, *k.chunks, s.drawn, &s.track_notes);
        return;
    }
    say_rows(k, [&](auto& sink) {
        s.report.notes = put_note_table(s.table, s.conv(), columns, sink, s.drawn, &s.track_notes);
    });
}
void text(TableSources& s, TableSinks& k) {
    say_rows(k, [&](auto& sink) { put_text_table(s.table, s.conv(), RecordType::Text_t, s.decoder, sink); });
}
void marker(TableSources& s, TableSinks& k) {
    say_rows(k, [&](auto& sink) { put_text_table(s.table, s.conv(), RecordType::Marker_t, s.decoder, sink); });
}
void lyric(TableSources& s, TableSinks& k) {
    say_rows(k, [&](auto& sink) { put_lyric_table(s.table, s.conv(), s.lyrics(), s.decoder, sink); });
}
// After the note table, whose notes it counts.
void track(TableSources& s, TableSinks& k) {
    say_rows(k, [&](auto& sink) { put_track_table(s.table, s.conv(), s.track_notes, s.decoder, sink); });
}
void control(TableSources& s, TableSinks& k) {
    say_rows(k, [&](auto& sink) { put_control_table(s.table, s.conv(), sink); });
}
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
        last = &r;
    }
    // The keys along the key map, at whatever tick each is taken (inside a
    // bar, before the first tempo): the first one, then each that differs
    // from the one before.
    const KeyChange* key = nullptr;
    for (const KeyChange& k : beats.keys) {
        if (!key || k.chou != key->chou || k.major != key->major) {
            if (!key) f.first_key = key_name(k.chou, k.major);
            ++f.key_changes;
        }
        key = &k;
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

// The settings a run's tables were made with, as its command line gives them.
std::string settings_text(const ConversionSettings& s) {
    std::string text = "--text-encoding " + (s.text_encoding ? s.text_encoding->name : std::string("auto"));
    text += s.full_note_columns ? " --note-columns full" : " --note-columns standard";
    text += s.header_names ? " --header names" : " --header labels";
    if (s.bom) text += " --bom";
    return text;
}

WorkbookProperties workbook_properties(const ConversionSettings& s) {
    std::string settings = settings_text(s);
    return {s.input_name, settings,
            std::string("made by tactrel ") + TACTREL_VERSION + " from " + s.input_name + " with " + settings};
}

// The written columns' names or labels.
std::vector<std::string_view> column_heads(const TableDescription& d, bool full_note_columns, bool names) {
    std::vector<std::string_view> heads;
    for (const Column& c : written_columns(d, full_note_columns)) heads.push_back(names ? c.name : c.label);
    return heads;
}

// A table's text before its rows: the byte-order mark, the header's kind.
void start_table_text(TableText& t, const ConversionSettings& settings, std::span<const std::string_view> labels,
                      std::span<const std::string_view> names) {
    if (settings.bom) t.out.append("\xEF\xBB\xBF");
    t.named = settings.header_names;
    t.names = names;
    t.labels = labels;
}

// The most rows table `d` can have where that is about the rows it has,
// 0 elsewhere: all.csv has a row an event, the note table a row a note-on
// of a velocity above 0 at most.
std::size_t most_rows(const TableDescription& d, const EventTable& table) {
    if (d.write == table_rows::all) return table.rows();
    if (d.write != table_rows::note) return 0;
    std::size_t note_ons = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        note_ons += table.type(r) == RecordType::Note_on_c && table.velocity(r) > 0;
    }
    return note_ons;
}

// Says the rows of table `d` into the columns `taker` gives, and no further.
void take_columns(const TableDescription& d, TableSources& sources, const ColumnsTaker& taker) {
    auto index = static_cast<std::size_t>(&d - tables.data());
    FrameColumns& frame = taker.open(taker.context, index, most_rows(d, sources.table));
    ColumnSink sink{frame};
    TableSinks sinks{.columns = &sink};
    d.write(sources, sinks);
    taker.close(taker.context, index);
}

// Writes table `d` into the file at `path` (none when empty) and, with a
// taker, hands its typed rows on to it; the row code runs once, on the
// sinks there are.
void write_table(const TableDescription& d, TableSources& sources, const ConversionSettings& settings,
                 const std::string& path, const TypedRowsTaker* rows, TextBuffer& buffer, TypedRows& typed,
                 TextChunks* chunks) {
    if (settings.columns) return take_columns(d, sources, *settings.columns);
    std::vector<std::string_view> labels = column_heads(d, settings.full_note_columns, false);
    std::vector<std::string_view> names = column_heads(d, settings.full_note_columns, true);
    auto fill = [&](TableText& t, TableSinks& sinks) {
        start_table_text(t, settings, labels, names);
        d.write(sources, sinks);
    };
    if (!rows) {
        if (path.empty()) {
            TableText t;
            TableSinks sinks{.csv = &t};
            return fill(t, sinks);
        }
        return write_table_file_with(path, buffer, [&](TableText& t) {
            TableSinks sinks{.csv = &t, .chunks = chunks};
            fill(t, sinks);
        });
    }
    typed.bytes.clear();
    typed.first_row = typed.rows = typed.columns = 0;
    TypedRowSink typed_sink{typed, rows, static_cast<std::size_t>(&d - tables.data())};
    if (path.empty()) {
        TableSinks sinks{.typed = &typed_sink};
        d.write(sources, sinks);
    } else {
        // The file takes the columns asked for, the typed rows every one.
        std::size_t file_columns = written_columns(d, settings.full_note_columns).size();
        std::size_t most = file_columns < d.columns.size() ? file_columns : SIZE_MAX;
        write_table_file_with(path, buffer, [&](TableText& t) {
            FirstCells<TableText> file_cells{t, most};
            CsvAndTypedSinks both{file_cells, typed_sink};
            TableSinks sinks{.both = &both};
            fill(t, sinks);
        });
    }
    typed_sink.hand_on(true);
}

// A small table that a thread of the pool writes into its own file while
// this thread writes the large ones; the file is committed at the table's
// turn, or removed uncommitted if the run ends first.
struct TableAhead {
    TextChunks& pool;
    std::unique_ptr<OutputFile> file;
    TextChunks::Task task;

    // Opens the file here, and hands the rows to the pool. What the row
    // code reads must not change until the table's turn.
    TableAhead(TextChunks& p, const TableDescription& d, TableSources& sources, const ConversionSettings& settings,
               const std::string& path)
        : pool(p), file(std::make_unique<OutputFile>(path)) {
        task.run = [&d, &sources, &settings, f = file.get()] {
            std::vector<std::string_view> labels = column_heads(d, settings.full_note_columns, false);
            std::vector<std::string_view> names = column_heads(d, settings.full_note_columns, true);
            TableText t(*f, TextBuffer{});
            start_table_text(t, settings, labels, names);
            TableSinks sinks{.csv = &t};
            d.write(sources, sinks);
            t.flush();
        };
        pool.start(task);
    }
    ~TableAhead() { pool.settle(task); }
    TableAhead(const TableAhead&) = delete;
    TableAhead& operator=(const TableAhead&) = delete;

    // At the table's turn: its failure, or its file in place.
    void commit() {
        pool.finish(task);
        file->commit();
    }
};

// The table of `tables` whose rows `write` says.
std::size_t table_index(void (*write)(TableSources&, TableSinks&)) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].write == write) return i;
    }
    return tables.size();
}

}  // namespace

std::optional<std::string> refused_output_target(const Options& args) {
    const std::pair<const char*, const std::string*> targets[] = {
        {"--picture", &args.settings.picture}, {"--xlsx", &args.settings.workbook}, {"--database", &args.database}};
    for (auto [option, path] : targets) {
        const std::string& p = *path;
        if (p.empty()) continue;  // not asked for: the command line refuses an empty name
        std::string said = std::string("argument ") + option + ": \"" + p + "\" ";
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return said + "is a folder";
        if (same_file(p, args.input)) return said + "is the input file";
        for (const TableDescription& d : tables) {
            if (same_file(p, args.data_dir + "/" + std::string(d.file))) {
                return said + "is the table file " + std::string(d.file) + " of this run";
            }
        }
        // The database, with its -wal and -shm beside it, is kept out of the
        // folder that the run writes and cleans up.
        if (path == &args.database && same_file(folder_of(p), args.data_dir)) {
            return said + "is in the data folder " + args.data_dir + " of this run";
        }
    }
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        for (std::size_t j = i + 1; j < std::size(targets); ++j) {
            const std::string &a = *targets[i].second, &b = *targets[j].second;
            if (!a.empty() && !b.empty() && same_file(a, b)) {
                return std::string("arguments ") + targets[i].first + " and " + targets[j].first + ": \"" + b +
                       "\" is the target of both";
            }
        }
    }
    return std::nullopt;
}

void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir,
             const ConversionSettings& settings, ConversionReport& report, const TypedRowsTaker* rows) {
    // 1. The event table, and the encoding of its texts.
    EventTable table = midi_to_csv(midi_bytes);
    TextDecoder decoder = open_text_decoder(settings.text_encoding ? *settings.text_encoding
                                                                   : decide_text_encoding(text_pool(table)));
    report.text_encoding = decoder.encoding.name;

    // 2. The output folders; none for the tables when they go to `rows` alone.
    if (!data_dir.empty() && !settings.columns) make_folder(data_dir);
    make_view_folder(settings.picture);
    make_view_folder(settings.workbook);

    // The workbook's sheets fill as the tables are written: their typed
    // rows go to it, and from it on to `rows`. A workbook that cannot be
    // written says so once the tables are.
    std::optional<TablesWorkbook> book;
    TypedRowsTaker book_taker;
    if (!settings.workbook.empty()) {
        book.emplace(settings.workbook, settings.full_note_columns, WorkbookLimits{}, workbook_properties(settings),
                     rows);
        book_taker = book->taker();
        rows = &book_taker;
    }

    // 3. The tables, one after the other, through one buffer. The ticks are
    // integers from the reader on; the bar grid, the beats-and-tempo table
    // and the tick conversion over it are built for the first table that
    // needs them.
    // The typed rows for `rows` (the workbook, the corpus database) have
    // every column of each table whatever the files have; a file of the standard columns
    // takes the first ones of each row.
    std::vector<NoteRow> note_rows;
    TableSources sources{.table = table,
                         .settings = settings,
                         .report = report,
                         .decoder = decoder,
                         .drawn = settings.picture.empty() ? nullptr : &note_rows,
                         .full_note_columns = settings.full_note_columns || rows || settings.columns};
    TextBuffer buffer;
    TypedRows typed;
    // The threads, for tables that go to files as CSV text alone; typed rows
    // are said on this thread.
    std::optional<TextChunks> chunks;
    // A small file has too little to share among them: no thread is made for it.
    if (settings.threads > 1 && !rows && !settings.columns && !data_dir.empty() &&
        table.rows() >= settings.rows_for_threads) {
        chunks.emplace(settings.threads, settings.chunk_rows);
    }
    // With the threads, the beats-and-tempo table (and the bar grid and the
    // beats under it) is made beside all.csv, and the control table beside
    // note.csv, once the tick conversion it reads is made. The small tables
    // that decode texts stay on this thread: the decoder is one.
    const std::size_t beats_index = table_index(table_rows::beats_and_tempo);
    const std::size_t control_index = table_index(table_rows::control);
    std::array<std::unique_ptr<TableAhead>, tables.size()> ahead;
    auto path_of = [&](const TableDescription& d) {
        return data_dir.empty() ? std::string() : data_dir + "/" + std::string(d.file);
    };
    for (const TableDescription& d : tables) {
        std::size_t index = static_cast<std::size_t>(&d - tables.data());
        if (chunks && d.write == table_rows::all && beats_index < tables.size()) {
            sources.start_beside_all = [&] {
                ahead[beats_index] = std::make_unique<TableAhead>(*chunks, tables[beats_index], sources, settings,
                                                                  path_of(tables[beats_index]));
            };
        }
        if (chunks && d.write == table_rows::note && control_index < tables.size()) {
            sources.conv();
            ahead[control_index] = std::make_unique<TableAhead>(*chunks, tables[control_index], sources, settings,
                                                                path_of(tables[control_index]));
        }
        if (ahead[index]) {
            ahead[index]->commit();
        } else {
            write_table(d, sources, settings, path_of(d), rows, buffer, typed, chunks ? &*chunks : nullptr);
        }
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
        std::string svg = piano_roll_svg(piano_roll_of(table, sources.grid(), sources.beats(), note_rows,
                                                       sources.lyrics(), decoder, end, settings.input_name));
        write_view(settings.picture, [&](const std::string& path) { write_output_file(path, svg); });
    }

    // The workbook last: its sheets are filled by now, and it is complete
    // once the about sheet follows them.
    if (book) write_view(settings.workbook, [&](const std::string&) { book->close(); });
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

std::vector<SheetLayout> table_layouts(bool full_note_columns) {
    std::vector<SheetLayout> layouts;
    for (const TableDescription& d : tables) {
        SheetLayout s{std::string(d.sheet), {}, {}, d.further_fields};
        for (const Column& c : written_columns(d, full_note_columns)) {
            bool number = c.kind == ColumnKind::integer || c.kind == ColumnKind::real;
            s.columns.push_back(number ? CellKind::number : CellKind::text);
            s.labels.emplace_back(c.name);
        }
        if (d.further_fields) s.columns.push_back(CellKind::field);
        layouts.push_back(std::move(s));
    }
    return layouts;
}

TextSheet about_sheet(bool full_note_columns) {
    TextSheet about{"about", {{"table", "column", "csv_label", "kind", "meaning", "unit"}}};
    for (const TableDescription& d : tables) {
        for (const Column& c : written_columns(d, full_note_columns)) {
            about.rows.push_back({std::string(d.file), std::string(c.name), std::string(c.label),
                                  std::string(kind_name(c.kind)), std::string(c.meaning), std::string(c.unit)});
        }
        if (d.further_fields) {
            about.rows.push_back({std::string(d.file), "field3, field4, ...", "3, 4, ...", "text",
                                  "the record's further fields, as many as its widest record has", ""});
        }
    }
    about.rows.push_back({"", "", "", "", "", ""});
    about.rows.push_back({"The sheets head their columns with the names above, \"row\" (the row number) first; "
                          "the table files head them with their labels (an empty field first), or with the names "
                          "under --header names. Clock texts m:ss:hh are minutes, seconds and hundredths.",
                          "", "", "", "", ""});
    return about;
}

TablesWorkbook::TablesWorkbook(const std::string& path, bool full, const WorkbookLimits& limits,
                               const WorkbookProperties& properties, const TypedRowsTaker* then)
    : book(path, limits, properties), layouts(table_layouts(full)), next(then), full_note_columns(full) {}

TypedRowsTaker TablesWorkbook::taker() {
    auto put = [](void* context, std::size_t table, const TypedRows& rows, bool last) {
        auto* w = static_cast<TablesWorkbook*>(context);
        w->book.put_rows(w->layouts[table], rows, last);
        if (w->next) w->next->put(w->next->context, table, rows, last);
    };
    return {put, this};
}

void TablesWorkbook::close() {
    book.put_text_sheet(about_sheet(full_note_columns));
    book.close();
}

ConversionReport convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir) {
    ConversionReport report;
    convert(midi_bytes, data_dir, ConversionSettings{}, report);
    return report;
}

void main(const Options& args, ConversionReport& report, const TypedRowsTaker* rows) {
    if (is_archive_name(args.input)) {
        throw Error(args.input + " is an archive; to convert every MIDI file in it: tactrel batch " + args.input +
                    " --out DIR");
    }
    // A compressed MIDI file (song.mid.gz) is inflated in memory, within the bound.
    if (is_compressed_midi_name(args.input)) {
        std::vector<std::uint8_t> bytes = read_compressed_file(args.input, args.max_file_bytes);
        ConversionSettings settings = args.settings;
        settings.input_name = file_name_of(args.input);
        convert(bytes, args.data_dir, settings, report, rows);
        return;
    }
    FileBytes file = read_file_bytes(args.input);
    ConversionSettings settings = args.settings;
    settings.input_name = file_name_of(args.input);
    convert(file.bytes(), args.data_dir, settings, report, rows);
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
