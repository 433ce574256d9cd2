#pragma once

// What the batch's tests share: pieces to convert, folders as trees of
// files, the summary's lines, the tables of a single run to compare with.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

namespace batch_support {

using namespace smfw;
using testing_support::read_file_text;
using testing_support::run_tactrel;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

inline const std::vector<std::string>& table_names = testing_support::table_files;

// The child processes of `pid`, from /proc.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

// Whether process `pid` still runs (a zombie does not).
inline bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t paren = text.rfind(')');
    if (text.empty() || paren == std::string::npos || paren + 2 >= text.size()) return false;
    char state = text[paren + 2];
    return state != 'Z' && state != 'X';
}

// A piece of `notes` quarter notes, C4 upward, with a text and a marker, so
// that files of a test differ in their tables and their summary rows.
inline Bytes piece(int notes) {
    Bytes body = cat({
        ev(0, time_signature(3, 2)),  // 3/4
        ev(0, tempo(600000)),         // 100
        ev(0, text("Intro")),
        ev(0, marker("A")),
    });
    for (int i = 0; i < notes; ++i) {
        append(body, ev(0, note_on(0, static_cast<std::uint8_t>(60 + i % 24), 90)));
        append(body, ev(480, note_off(0, static_cast<std::uint8_t>(60 + i % 24))));
    }
    append(body, ev(0, end_of_track()));
    return smf(0, 480, {track_of(body)});
}

inline void put(const std::string& path, const Bytes& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, bytes);
}

// Every file below `folder`, by its path below it, with its bytes.
inline std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (e.is_regular_file()) out[e.path().lexically_relative(folder).string()] = read_file_text(e.path());
    }
    return out;
}

// Names starting with "." anywhere below `folder`: half-written table folders.
inline std::vector<std::string> hidden_below(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    }
    return out;
}

// The tables `tactrel -i` writes for `file` with `flags`, by name.
inline std::map<std::string, std::string> single_run_tables(const std::string& file, std::vector<std::string> flags = {}) {
    TempDir dir;
    std::vector<std::string> args = {"-i", file, "--data-dir", dir.path + "/data"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = run_tactrel(args, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    return tree(dir.path + "/data");
}

// The summary's lines, the milliseconds column (the 9th) blanked: it is the
// only one that changes from run to run. The tests' paths hold no comma.
inline std::vector<std::string> summary_lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = read_file_text(path);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        std::vector<std::string> f;
        for (std::size_t p = 0, c;; p = c + 1) {
            c = line.find(',', p);
            f.push_back(line.substr(p, c == std::string::npos ? std::string::npos : c - p));
            if (c == std::string::npos) break;
        }
        // A row's outcome, its milliseconds masked; its figures are tested
        // on their own.
        if (f.size() >= 11 && at > 0) {
            f[8] = "ms";
            f.resize(11);
        }
        std::string joined;
        for (std::size_t i = 0; i < f.size(); ++i) joined += (i ? "," : "") + f[i];
        out.push_back(joined);
    }
    return out;
}

// ",SIZE,MTIME" of a file, as the summary records it.
inline std::string file_state(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return "," + std::to_string(st.st_size) + "," +
           std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

inline const std::string header =
    "path,tables,status,message,notes,bars,seconds,text_encoding,milliseconds,size,mtime_ns,format,division,tracks,"
    "first_key,key_changes,meter_changes,tempo_changes,first_meter,first_tempo_bpm,lyrics,texts,markers,controls";

// The batch's work folders left anywhere below `folder`.
inline std::vector<std::string> work_folders_below(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (e.path().filename().string().starts_with(".tactrel-work-")) out.push_back(e.path().string());
    }
    return out;
}

}  // namespace batch_support
