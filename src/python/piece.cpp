// tactrel.read: one piece converted in memory, its tables as DataFrames.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <variant>

#include "conversion.hpp"
#include "error.hpp"
#include "files/archive.hpp"
#include "files/input_file.hpp"
#include "python/binding.hpp"

namespace tactrel::python {

namespace {

// What `source` is: a path to read, or the bytes themselves.
struct Source {
    std::optional<std::string> path;
    std::vector<std::uint8_t> bytes;
};


// A bytes-like object's bytes, copied: the conversion runs without the GIL,
// while another thread may change the object.
std::vector<std::uint8_t> bytes_of_buffer(PyObject* object) {
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(view.len));
    int copied = PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied != 0) throw py::error_already_set();
    return bytes;
}

Source source_of(const py::object& source) {
    py::module_ os = py::module_::import("os");
    if (py::isinstance<py::str>(source) || py::isinstance(source, os.attr("PathLike"))) {
        // A path as the operating system takes it: os.fsencode's bytes.
        py::bytes path = os.attr("fsencode")(source);
        return {std::string(path), {}};
    }
    if (PyObject_CheckBuffer(source.ptr())) return {std::nullopt, bytes_of_buffer(source.ptr())};
    if (py::hasattr(source, "read")) {
        py::object data = source.attr("read")();
        if (!PyObject_CheckBuffer(data.ptr()) || py::isinstance<py::str>(data)) {
            throw py::type_error("source.read() returned " + type_name(data) +
                                 ", not bytes: open the file in binary mode ('rb')");
        }
        return {std::nullopt, bytes_of_buffer(data.ptr())};
    }
    throw py::type_error("source must be a path (str or os.PathLike), a bytes-like object or a binary file "
                         "object, not " + type_name(source));
}

// Faults in the pages of a big table's columns in two threads of their
// own while the conversion writes them: the first touch of fresh memory is
// the larger part of such a table's cost, and it goes faster in three
// threads than in one. Its threads start with its first pages and end
// with it, what is left of the pages then left to the conversion.
struct FaultIn {
    std::mutex m;
    std::condition_variable more;
    std::deque<std::pair<char*, std::size_t>> pages;
    bool ended = false;
    std::vector<std::thread> threads;

    ~FaultIn() { stop(); }
    // Ends the threads, what is left of the pages left to whoever writes them.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m);
            ended = true;
            pages.clear();
        }
        more.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    void run() {
        for (;;) {
            std::pair<char*, std::size_t> range;
            {
                std::unique_lock<std::mutex> lock(m);
                more.wait(lock, [&] { return ended || !pages.empty(); });
                if (ended) return;
                range = pages.front();
                pages.pop_front();
            }
#ifdef MADV_POPULATE_WRITE
            ::madvise(range.first, range.second, MADV_POPULATE_WRITE);
#endif
        }
    }
    // `blocks`, in order, a stretch at a time, on up to `most_threads`
    // threads.
    void add_blocks(const std::vector<std::pair<char*, std::size_t>>& blocks, std::size_t most_threads) {
        if (blocks.empty()) return;
        {
            std::lock_guard<std::mutex> lock(m);
            pages.insert(pages.end(), blocks.begin(), blocks.end());
            while (threads.size() < most_threads) threads.emplace_back([this] { run(); });
        }
        more.notify_all();
    }
    // The room of every column of `frame` from its 2 MiB on, a stretch of
    // each column after the other, in the order the rows fill them.
    void add(FrameColumns& frame) {
        constexpr std::size_t stretch = std::size_t{4} << 20;
        std::vector<std::pair<char*, std::size_t>> rooms;
        auto room = [&](auto& cells) {
            std::size_t bytes = cells.capacity() * sizeof(*cells.data());
            if (bytes >= (std::size_t{2} << 20)) rooms.emplace_back(reinterpret_cast<char*>(cells.data()), bytes);
        };
        std::size_t most = 0;
        for (FrameColumn& c : frame.columns) {
            room(c.integers), room(c.reals), room(c.missing), room(c.tags);
        }
        for (auto& r : rooms) most = std::max(most, r.second);
        if (rooms.empty()) return;
        std::size_t parts = (most + stretch - 1) / stretch;
        {
            std::lock_guard<std::mutex> lock(m);
            for (std::size_t i = 0; i < parts; ++i) {
                for (auto [data, bytes] : rooms) {
                    std::size_t from = bytes * i / parts, to = bytes * (i + 1) / parts;
                    if (to > from) pages.emplace_back(data + from, to - from);
                }
            }
            while (threads.size() < 2) threads.emplace_back([this] { run(); });
        }
        more.notify_all();
    }
};

void fault_in_room(void* context, FrameColumns& frame) { static_cast<FaultIn*>(context)->add(frame); }

// Each table's columns, written by the conversion's row code straight
// into them in a thread of its own; the caller makes each table's
// DataFrame (with the GIL) once its last row is in, while the conversion
// goes on with the next table.
struct TakenTables {
    std::array<FrameColumns, tables.size()> frames;
    std::mutex m;
    std::condition_variable changed;
    std::size_t whole = 0;  // tables whose last row is in
    bool ended = false;     // the conversion returned or threw
    std::exception_ptr failure;
    FaultIn fault_in;

    void table_done() {
        std::lock_guard<std::mutex> lock(m);
        ++whole;
        changed.notify_one();
    }
    // Waits (without the GIL) until table `t` is whole or the conversion
    // ended; false when it ended without it.
    bool wait_for(std::size_t t) {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return whole > t || ended; });
        return whole > t;
    }
};

FrameColumns& open_columns(void* context, std::size_t table, std::size_t most_rows) {
    FrameColumns& frame = static_cast<TakenTables*>(context)->frames[table];
    frame.most_rows = most_rows;
    frame.given_room = fault_in_room;
    frame.room_context = &static_cast<TakenTables*>(context)->fault_in;
    return frame;
}

void close_columns(void* context, std::size_t table) {
    auto* taken = static_cast<TakenTables*>(context);
    fit_rows(taken->frames[table]);
    taken->table_done();
}

// About the bytes of the strs a frame makes of its listed texts: each
// text a compact str (its header, its characters and a 0; ASCII mostly),
// in blocks of 16 bytes.
std::size_t strs_bytes(const FrameColumns& frame) {
    std::size_t bytes = 0;
    for (const FrameColumn& c : frame.columns) {
        std::size_t from = 0;
        for (std::size_t end : c.texts.ends) {
            bytes += (sizeof(PyASCIIObject) + (end - from) + 1 + 15) & ~std::size_t{15};
            from = end;
        }
    }
    return bytes;
}

// Below this many bytes of strs the interpreter's arenas are left to it.
constexpr std::size_t arenas_ahead_from = std::size_t{16} << 20;

// The conversion of `bytes`, its tables' rows into `taken`; no file is written.
void convert_into(std::span<const std::uint8_t> bytes, const ConversionSettings& settings, TakenTables& taken,
                  ConversionReport& report) {
    for (std::size_t t = 0; t < tables.size(); ++t) taken.frames[t] = frame_columns(tables[t]);
    ColumnsTaker taker{open_columns, close_columns, &taken};
    ConversionSettings into = settings;
    into.columns = &taker;
    convert(bytes, "", into, report);
}

// The conversion of `source` into `taken`, as the command converts its
// input (a compressed MIDI file's name is read inflated, an archive's
// refused). Runs without the GIL.
// Returns the size of the bytes converted.
std::size_t convert_source(const Source& source, const ConversionSettings& settings, TakenTables& taken,
                           ConversionReport& report) {
    if (!source.path) {
        convert_into(source.bytes, settings, taken, report);
        return source.bytes.size();
    }
    const std::string& path = *source.path;
    if (is_archive_name(path)) {
        throw Error(path + " is an archive; to convert every MIDI file in it: tactrel batch " + path + " --out DIR");
    }
    ConversionSettings named = settings;
    named.input_name = std::filesystem::path(path).filename().string();
    if (is_compressed_midi_name(path)) {
        std::vector<std::uint8_t> bytes = read_compressed_file(path, default_max_file_bytes);
        convert_into(bytes, named, taken, report);
        return bytes.size();
    }
    FileBytes file = read_file_bytes(path);
    convert_into(file.bytes(), named, taken, report);
    return file.size;
}

py::object none_if_empty(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

// The summary's figures of one piece: summary.csv's columns after `path`
// that a piece in memory has.
py::dict summary_of(const ConversionReport& r, std::size_t size) {
    const PieceFigures& f = r.figures;
    py::dict s;
    s["notes"] = r.notes;
    s["bars"] = r.bars;
    s["seconds"] = r.seconds;
    s["text_encoding"] = r.text_encoding;
    s["size"] = size;
    s["format"] = f.format;
    s["division"] = f.division;
    s["tracks"] = f.tracks;
    s["first_key"] = none_if_empty(f.first_key);
    s["key_changes"] = f.key_changes;
    s["meter_changes"] = f.meter_changes;
    s["tempo_changes"] = f.tempo_changes;
    s["first_meter"] = none_if_empty(f.first_meter);
    s["first_tempo_bpm"] = f.tempo_changes > 0 ? py::object(py::float_(f.first_tempo)) : py::object(py::none());
    s["lyrics"] = f.lyrics;
    s["texts"] = f.texts;
    s["markers"] = f.markers;
    s["controls"] = f.controls;
    return s;
}

// One piece's tables and figures.
struct Piece {
    std::array<py::object, tables.size()> frames;
    py::dict summary;
    std::string text_encoding;

    std::string repr() const {
        std::string notes = py::str(summary["notes"]), bars = py::str(summary["bars"]);
        std::string seconds = py::str(summary["seconds"]);
        return "<tactrel.Piece: " + notes + " notes, " + bars + " bars, " + seconds + " seconds, texts in " +
               text_encoding + ">";
    }
};

// The threads a read uses where it is not told: as the command, the
// cores up to 4.
std::size_t default_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, 4);
}

Piece read(const py::object& source, const std::string& text_encoding, const py::object& threads,
           std::size_t chunk_rows) {
    ConversionSettings settings;
    settings.full_note_columns = true;
    if (!threads.is_none()) {
        if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) {
            throw py::type_error("threads must be an int or None, not " + type_name(threads));
        }
        long long n = threads.cast<long long>();
        if (n < 1) throw py::value_error("threads must be 1 or more, not " + std::to_string(n));
        settings.threads = static_cast<std::size_t>(std::min<long long>(n, 64));
    } else {
        settings.threads = default_threads();
    }
    if (chunk_rows < 1) throw py::value_error("_chunk_rows must be 1 or more");
    // A file of fewer than 16 chunks of rows is read on one thread, as the
    // command writes it.
    settings.chunk_rows = chunk_rows;
    settings.rows_for_threads = 16 * chunk_rows;
    if (text_encoding != "auto") {
        settings.text_encoding = forced_text_encoding(text_encoding);
        if (!settings.text_encoding) throw Error("unknown text encoding \"" + text_encoding + "\"");
    }
    Source input = source_of(source);
    if (input.path) check_readable(*input.path);
    TakenTables taken;
    ConversionReport report;
    std::size_t size = 0;
    // The conversion runs without the GIL, in its own thread; the thread is
    // joined whatever happens here, and the GIL let go of for it.
    std::thread conversion([&] {
        try {
            size = convert_source(input, settings, taken, report);
        } catch (...) {
            taken.failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(taken.m);
        taken.ended = true;
        taken.changed.notify_one();
    });
    struct Join {
        std::thread& t;
        ~Join() {
            py::gil_scoped_release released;
            if (t.joinable()) t.join();
        }
    } join{conversion};
    Piece piece;
    // The arenas mapped ahead and never taken are given back once no
    // thread faults them in.
    struct LetGo {
        TakenTables& taken;
        std::thread& conversion;
        ~LetGo() {
            {
                py::gil_scoped_release released;
                if (conversion.joinable()) conversion.join();
                taken.fault_in.stop();
            }
            let_go_of_arenas_ahead();
        }
    } let_go{taken, conversion};
    for (std::size_t t = 0; t < tables.size(); ++t) {
        if (!taken.wait_for(t)) break;
        FrameColumns& frame = taken.frames[t];
        // The arenas of a large table's strs are faulted in by threads
        // while this one makes them.
        std::size_t str_bytes = strs_bytes(frame);
        if (str_bytes >= arenas_ahead_from) taken.fault_in.add_blocks(map_arenas_ahead(str_bytes), 3);
        piece.frames[t] = data_frame(frame, row_index(frame.rows));
    }
    taken.wait_for(tables.size());
    if (taken.failure) std::rethrow_exception(taken.failure);
    if (!piece.frames.back()) throw Error("the conversion ended before its last table");
    piece.summary = summary_of(report, size);
    piece.text_encoding = report.text_encoding;
    return piece;
}

constexpr const char* read_doc = R"doc(Converts one Standard MIDI File in memory (nothing is written to disk) and
returns its eight tables as pandas DataFrames.

source
    The MIDI file: a path (str or os.PathLike), a bytes-like object holding
    the file's bytes (bytes, bytearray, memoryview), or a binary file object
    (anything whose read() returns bytes, such as open(path, "rb") or
    io.BytesIO). A path ending in .gz, .bz2 or .xz after a MIDI name is read
    inflated, up to 256 MB, as the command reads it; an archive's name is
    refused (convert archives with `tactrel batch`).
text_encoding
    The encoding of the file's texts (track names, lyrics, markers): "auto"
    decides it from the texts, as the command does; any other value forces
    it, as --text-encoding NAME does ("CP932", "shift_jis", "latin1", ...).
threads
    The threads that fill a large file's event and note tables side by
    side: None (the default) as the command, the cores up to 4; 1 fills
    every table on one thread. The tables are the same whatever it is.

Returns a Piece. Its tables are the attributes event (all.csv),
beats_and_tempo, note (always with the full note columns), text, marker,
lyric, track and control: columns under the names of `--header names`,
the row number as the index (named "row"). Column dtypes: int64 for
integers; pandas' nullable Int64 where a column may be empty (track's
start_tick and end_tick, control's number); float64 for doubles (NaN where
empty: track's start_seconds and end_seconds); object holding str for
texts, positions ("bar.beat.tick") and clocks ("m:ss:hh"). event's further
fields field3, field4, ... (as many as its widest record has) are object
columns holding an int for a number, a str for a text and None where the
record has no such field.

Raises tactrel.Error (a ValueError) with the one line a command-line run
prints when the file cannot be converted, OSError (FileNotFoundError, ...)
when a path cannot be opened, TypeError for a source of another type.
The conversion runs without the GIL: threads convert pieces side by side.)doc";

}  // namespace

void add_read(py::module_& m) {
    py::class_<Piece> piece(m, "Piece", R"doc(One piece's tables, as tactrel.read returns them.

Attributes: event, beats_and_tempo, note, text, marker, lyric, track,
control (pandas DataFrames; see help(tactrel.read) for their dtypes),
tables (a dict of the eight by those names, in that order), summary (a
dict of the piece's figures: summary.csv's columns after path that a piece
in memory has), text_encoding (the encoding its texts were read in).)doc");
    for (std::size_t t = 0; t < tables.size(); ++t) {
        std::string name = python_name(tables[t]);
        std::string doc = "The table " + std::string(tables[t].file) + " as a DataFrame.";
        piece.def_property_readonly(
            name.c_str(), [t](const Piece& p) { return p.frames[t]; }, doc.c_str());
    }
    piece.def_property_readonly(
        "tables",
        [](const Piece& p) {
            py::dict all;
            for (std::size_t t = 0; t < tables.size(); ++t) all[py::str(python_name(tables[t]))] = p.frames[t];
            return all;
        },
        "The eight DataFrames by name, in the order the command writes them.");
    piece.def_readonly("summary", &Piece::summary,
                       "notes, bars, seconds, text_encoding, size (the bytes converted), format, division, "
                       "tracks, first_key, key_changes, meter_changes, tempo_changes, first_meter, "
                       "first_tempo_bpm, lyrics, texts, markers, controls; None where summary.csv is empty.");
    piece.def_readonly("text_encoding", &Piece::text_encoding, "The encoding the piece's texts were read in.");
    piece.def("__repr__", &Piece::repr);
    // _chunk_rows: the event rows of a chunk, for the tests (small, so
    // that small files cross many chunks).
    m.def("read", &read, py::arg("source"), py::kw_only(), py::arg("text_encoding") = "auto",
          py::arg("threads") = py::none(), py::arg("_chunk_rows") = default_chunk_rows, read_doc);
}

}  // namespace tactrel::python
