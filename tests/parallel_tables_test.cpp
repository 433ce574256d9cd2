// Tables formatted by several threads, chunk by chunk: every table's bytes,
// the picture and the report are those of one thread, wherever the chunks
// cut the rows (inside a track, between a note and its end, at a track's
// start) and with any number of threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "conversion.hpp"
#include "error.hpp"
#include "files/input_file.hpp"
#include "support/run_tool.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::file_exists;
using testing_support::read_file_text;
using testing_support::TempDir;

namespace {

// What a conversion left: each table's text (absent ones left out), the
// picture, and the report's figures or the failure's message.
struct Outcome {
    std::map<std::string, std::string> files;
    std::string failure;
    std::vector<std::string> written;
    std::vector<std::string> entries;  // every name in the data folder, temporary files too
    std::size_t notes = 0;
    std::int64_t bars = 0;
};

// With threads for a file of `rows_for_threads` rows or more; 0: the smallest too.
// With `in_the_way`, a folder of that name (not empty) is in the data folder
// first, where a table's file would go.
Outcome convert_with(std::span<const std::uint8_t> bytes, tactrel::ConversionSettings settings, std::size_t threads,
                     std::size_t chunk_rows, std::size_t rows_for_threads = 0, const char* in_the_way = nullptr) {
    TempDir dir;
    if (in_the_way) {
        std::filesystem::create_directories(dir.path + "/data/" + in_the_way);
        testing_support::write_file(dir.path + "/data/" + in_the_way + "/kept", "kept");
    }
    settings.threads = threads;
    settings.chunk_rows = chunk_rows;
    settings.rows_for_threads = rows_for_threads;
    if (!settings.picture.empty()) settings.picture = dir.path + "/roll.svg";
    tactrel::ConversionReport report;
    Outcome o;
    try {
        tactrel::convert(bytes, dir.path + "/data", settings, report);
    } catch (const tactrel::Error& e) {
        o.failure = e.what();
        // The folder's own name, which differs from run to run, left out.
        if (std::size_t at = o.failure.find(dir.path); at != std::string::npos) o.failure.erase(at, dir.path.size());
    }
    for (const tactrel::TableDescription& d : tactrel::tables) {
        std::string path = dir.path + "/data/" + std::string(d.file);
        if (file_exists(path)) o.files[std::string(d.file)] = read_file_text(path);
    }
    if (file_exists(dir.path + "/roll.svg")) o.files["roll.svg"] = read_file_text(dir.path + "/roll.svg");
    o.written = report.written;
    if (file_exists(dir.path + "/data")) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path + "/data")) {
            o.entries.push_back(e.path().filename().string());
        }
        std::sort(o.entries.begin(), o.entries.end());
    }
    o.notes = report.notes;
    o.bars = report.bars;
    return o;
}

void expect_same(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.failure, want.failure);
    EXPECT_EQ(got.written, want.written);
    EXPECT_EQ(got.entries, want.entries);
    EXPECT_EQ(got.notes, want.notes);
    EXPECT_EQ(got.bars, want.bars);
    ASSERT_EQ(got.files.size(), want.files.size());
    for (const auto& [name, text] : want.files) {
        SCOPED_TRACE(name);
        auto it = got.files.find(name);
        ASSERT_NE(it, got.files.end());
        // The first line that differs, rather than two whole tables.
        if (it->second != text) {
            std::size_t at = 0;
            while (at < text.size() && at < it->second.size() && text[at] == it->second[at]) ++at;
            std::size_t line = text.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            ADD_FAILURE() << "differs at byte " << at << ": want \"" << text.substr(line, 120) << "\", got \""
                          << it->second.substr(line, 120) << "\"";
        }
    }
}

// A piece of three tracks whose rows chunks of a few rows cut everywhere:
// a conductor track of meters, tempos, keys and markers; a track of
// overlapping notes of one pitch, chords, programs, controls, a bend and a
// system exclusive message, where a note and its end lie many rows apart;
// and a track of notes that end in no note-off of their own (in the other
// track's, or at the track's end) and of zero length.
Bytes crossing_piece() {
    Bytes conductor;
    append(conductor, ev(0, time_signature(3, 2)));  // 3/4
    append(conductor, ev(0, key_signature(-3, false)));  // Eb major
    for (std::uint32_t i = 0; i < 40; ++i) {
        append(conductor, ev(480, tempo(400000 + 7919 * i)));  // a tempo each beat
        if (i % 9 == 4) append(conductor, ev(0, key_signature(static_cast<std::int8_t>(i % 7), i % 2 == 1)));
        if (i % 11 == 3) append(conductor, ev(0, marker("part, " + std::to_string(i))));
        if (i == 20) append(conductor, ev(0, time_signature(7, 3)));  // 7/8
    }
    append(conductor, ev(0, end_of_track()));

    Bytes players;
    append(players, ev(0, track_name("players")));
    append(players, ev(0, program_change(0, 5)));
    for (std::uint8_t i = 0; i < 120; ++i) {
        auto ch = static_cast<std::uint8_t>(i % 3 == 0 ? 9 : i % 4);
        auto pitch = static_cast<std::uint8_t>(36 + (i * 7) % 48);
        append(players, ev(60, note_on(ch, pitch, static_cast<std::uint8_t>(1 + i % 127))));
        append(players, ev(0, note_on(ch, 60, 90)));  // the same pitch over and over, overlapping
        if (i % 5 == 0) append(players, ev(10, control_change(ch, 7, i)));
        if (i % 17 == 0) append(players, ev(0, program_change(ch, static_cast<std::uint8_t>(i % 128))));
        if (i % 23 == 0) append(players, ev(0, pitch_bend(ch, i * 50 - 3000)));
        if (i == 50) append(players, ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})));
        if (i >= 6) append(players, ev(30, note_off(ch, static_cast<std::uint8_t>(36 + ((i - 6) * 7) % 48))));
        if (i % 2 == 1) append(players, ev(0, note_on(ch, 60, 0)));  // velocity 0: an end
    }
    append(players, ev(0, end_of_track()));

    Bytes loose;
    for (std::uint8_t i = 0; i < 30; ++i) {
        append(loose, ev(i % 4 == 0 ? 0 : 200, note_on(static_cast<std::uint8_t>(i % 2), 60, 64)));
        if (i % 3 == 0) append(loose, ev(0, note_off(static_cast<std::uint8_t>(i % 2), 60)));  // zero length
        if (i % 7 == 0) append(loose, ev(0, text("loose \"" + std::to_string(i) + "\"")));
    }
    append(loose, ev(5000, end_of_track()));
    return smf_of(1, 480, {track_of(conductor), track_of(players), track_of(loose)});
}

struct Variant {
    const char* name;
    tactrel::ConversionSettings settings;
};

std::vector<Variant> variants() {
    tactrel::ConversionSettings full;
    full.full_note_columns = true;
    full.header_names = true;
    full.bom = true;
    tactrel::ConversionSettings drawn;
    drawn.picture = "roll.svg";
    return {{"default", {}}, {"full note columns, names, bom", full}, {"with a picture", drawn}};
}

}  // namespace

TEST(ParallelTables, EveryTableTheSameWhateverTheThreadsAndChunks) {
    Bytes file = crossing_piece();
    struct Case {
        const char* name;
        std::size_t threads, chunk_rows;
    };
    const Case cases[] = {
        {"two threads, a row a chunk", 2, 1},
        {"four threads, three rows a chunk", 4, 3},
        {"four threads, seven rows a chunk", 4, 7},
        {"three threads, 64 rows a chunk", 3, 64},
        {"four threads, the usual chunks (one)", 4, tactrel::default_chunk_rows},
    };
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        Outcome one = convert_with(file, v.settings, 1, tactrel::default_chunk_rows);
        ASSERT_EQ(one.failure, "");
        ASSERT_GT(one.notes, 100u);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            expect_same(convert_with(file, v.settings, c.threads, c.chunk_rows), one);
        }
    }
}

// The real files beside the project, in chunks of five rows: the tables of
// four threads are those of one, and so is the failure of a file that fails.
TEST(ParallelTables, SharedFilesTheSameInChunksOfFiveRows) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    std::size_t files = 0;
    for (const char* folder : {"midi", "midi-edge", "midi-text", "midi-rules"}) {
        for (const std::string& f : testing_support::shared_midi_files(folder)) {
            SCOPED_TRACE(f);
            ++files;
            tactrel::FileBytes bytes = tactrel::read_file_bytes(f);
            for (const Variant& v : variants()) {
                SCOPED_TRACE(v.name);
                Outcome one = convert_with(bytes.bytes(), v.settings, 1, tactrel::default_chunk_rows);
                expect_same(convert_with(bytes.bytes(), v.settings, 4, 5), one);
            }
        }
    }
    EXPECT_GT(files, 30u);
}

// A file large enough for the threads as a run makes them (its chunks and
// bound as they are by default): 80,000 notes in four tracks, over a tempo
// change every bar, cut into about 40 chunks.
TEST(ParallelTables, ALargeFileTheSameWithOneThreadAndFour) {
    std::vector<Bytes> tracks;
    Bytes conductor;
    append(conductor, ev(0, time_signature(4, 2)));
    for (std::uint32_t bar = 0; bar < 2000; ++bar) append(conductor, ev(bar == 0 ? 0 : 1920, tempo(400000 + bar * 97)));
    append(conductor, ev(0, end_of_track()));
    tracks.push_back(track_of(conductor));
    for (std::uint8_t t = 0; t < 4; ++t) {
        Bytes body;
        for (std::uint32_t i = 0; i < 20000; ++i) {
            auto pitch = static_cast<std::uint8_t>(30 + (i * 5 + t * 11) % 70);
            append(body, ev(t + 1, note_on(t, pitch, static_cast<std::uint8_t>(1 + i % 127))));
            append(body, ev(180, note_off(t, pitch)));
        }
        append(body, ev(0, end_of_track()));
        tracks.push_back(track_of(body));
    }
    Bytes file = smf_of(1, 480, tracks);
    tactrel::ConversionSettings defaults;
    ASSERT_GE(160000u, defaults.rows_for_threads);
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        Outcome one = convert_with(file, v.settings, 1, defaults.chunk_rows, defaults.rows_for_threads);
        ASSERT_EQ(one.notes, 80000u);
        expect_same(convert_with(file, v.settings, 4, defaults.chunk_rows, defaults.rows_for_threads), one);
    }
}

// A table that cannot be put in place (a folder stands where its file goes)
// fails at its turn, with the threads as on one: the tables before it stay,
// those made beside the large ones after it (the text tables, one after the
// other, and the control table, beside note.csv) are left out, and no
// temporary file is left.
TEST(ParallelTables, ATableThatFailsLeavesTheTablesBeforeItWhateverTheThreads) {
    Bytes file = crossing_piece();
    struct Case {
        const char* in_the_way;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"all.csv", {}},
        {"beats_and_tempo.csv", {"all.csv"}},
        {"note.csv", {"all.csv", "beats_and_tempo.csv"}},
        {"text.csv", {"all.csv", "beats_and_tempo.csv", "note.csv"}},
        {"marker.csv", {"all.csv", "beats_and_tempo.csv", "note.csv", "text.csv"}},
        {"lyric.csv", {"all.csv", "beats_and_tempo.csv", "note.csv", "text.csv", "marker.csv"}},
        {"track.csv", {"all.csv", "beats_and_tempo.csv", "note.csv", "text.csv", "marker.csv", "lyric.csv"}},
        {"control.csv",
         {"all.csv", "beats_and_tempo.csv", "note.csv", "text.csv", "marker.csv", "lyric.csv", "track.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_the_way);
        Outcome one = convert_with(file, {}, 1, tactrel::default_chunk_rows, 0, c.in_the_way);
        EXPECT_THAT(one.failure, testing::HasSubstr(std::string("cannot write ")));
        EXPECT_THAT(one.failure, testing::HasSubstr(c.in_the_way));
        EXPECT_EQ(one.written, c.written);
        std::vector<std::string> entries = c.written;
        entries.emplace_back(c.in_the_way);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(one.entries, entries);
        for (std::size_t threads : {2, 4}) {
            SCOPED_TRACE(threads);
            expect_same(convert_with(file, {}, threads, 3, 0, c.in_the_way), one);
        }
    }
}
