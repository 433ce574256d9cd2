#include "batch/inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "batch/out_folder.hpp"
#include "files/archive.hpp"
#include "error.hpp"

namespace tactrel {
namespace {

namespace fs = std::filesystem;

// A MIDI file's name, a compressed one's (song.mid.gz), or an archive's.
bool has_midi_extension(const fs::path& p) {
    std::string name = p.filename().string();
    return is_midi_name(name) || is_compressed_midi_name(name) || is_archive_name(name);
}

// A path made relative and lexically plain: no root, no ".", no leading "..".
std::string plain_relative(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal().relative_path();
    fs::path out;
    for (const fs::path& part : p) {
        if (part == ".." && out.empty()) continue;
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out.string();
}

// resolved_path, each folder resolved once in `folders` (by its path as
// given; the working folder stays the batch's): the files of one folder
// share it. The folder is resolved as the system walks it, so a ".." after
// a link leads where the link's target has its parent.
std::string resolved_in(const std::string& path, std::unordered_map<std::string, std::string>& folders) {
    fs::path p(path);
    fs::path name = p.filename();
    bool named = !(name.empty() || name == "." || name == "..");
    std::string folder = named ? p.parent_path().string() : path;  // no file's name: the folder itself
    if (folder.empty()) folder = ".";
    auto [at, added] = folders.try_emplace(folder);
    if (added) {
        std::error_code ec;
        fs::path real = fs::canonical(folder, ec);
        if (ec) real = fs::absolute(folder, ec).lexically_normal();
        at->second = real.string();
    }
    return named ? (fs::path(at->second) / name).string() : at->second;
}

}  // namespace

std::string resolved_path(const std::string& path) {
    std::unordered_map<std::string, std::string> folders;
    return resolved_in(path, folders);
}

namespace {

void set_file_state(BatchFile& f, const struct stat& st) {
    f.size = static_cast<std::int64_t>(st.st_size);
    f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.id = FileId{st.st_dev, st.st_ino};
}

// A file found in a folder or named by a list, checked without opening it:
// a broken link or a file that is no regular file is a problem of its own.
BatchFile file_at(const std::string& path, std::string relative) {
    BatchFile f;
    f.path = path;
    f.relative = std::move(relative);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        struct stat link {};
        if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            std::error_code ec;
            f.problem = path + ": broken symbolic link to " + fs::read_symlink(path, ec).string();
        } else {
            f.problem = "cannot open " + path + ": " + std::strerror(err);
        }
    } else if (S_ISDIR(st.st_mode)) {
        f.problem = path + ": is a folder";
    } else if (!S_ISREG(st.st_mode)) {
        f.problem = path + ": not a regular file";
    } else {
        set_file_state(f, st);
    }
    return f;
}

// The MIDI files below `root`, sorted by their path below it. A folder that
// cannot be read is a problem row of its own.
void search_folder(const std::string& root, std::vector<BatchFile>& out) {
    std::vector<BatchFile> found;
    std::vector<fs::path> folders = {fs::path(root)};
    while (!folders.empty()) {
        fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& e = *it;
            std::error_code type_ec;
            // Symbolic links to folders are not followed: a link can lead
            // back up the tree, or out of it.
            if (e.is_directory(type_ec) && !e.is_symlink(type_ec)) {
                folders.push_back(e.path());
            } else if (has_midi_extension(e.path())) {
                found.push_back(file_at(e.path().string(), e.path().lexically_relative(root).string()));
            }
        }
        if (ec) {
            BatchFile f;
            f.path = folder.string();
            f.relative = folder.lexically_relative(root).string();
            f.problem = "cannot read folder " + folder.string() + ": " + ec.message();
            found.push_back(std::move(f));
        }
    }
    if (found.empty()) {
        throw Error("no MIDI files in " + root + " (.mid, .midi, .kar, .rmi or .smf, in any folder below it)");
    }
    std::sort(found.begin(), found.end(),
              [](const BatchFile& a, const BatchFile& b) { return a.relative < b.relative; });
    for (BatchFile& f : found) out.push_back(std::move(f));
}

void read_list(const std::string& list, std::vector<BatchFile>& out) {
    std::size_t before = out.size();
    std::ifstream file;
    std::istream* in = &std::cin;
    if (list != "-") {
        file.open(list);
        if (!file) throw Error("cannot read the list " + list + ": " + std::strerror(errno));
        in = &file;
    }
    std::string line;
    for (bool first = true; std::getline(*in, line); first = false) {
        // A list saved by an editor that starts its files with a byte-order mark.
        if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        out.push_back(file_at(line, plain_relative(line)));
    }
    if (in->bad()) throw Error("cannot read the list " + list);
    if (out.size() == before) {
        throw Error("no files in the list " + std::string(list == "-" ? "on standard input" : list) +
                    " (one path a line)");
    }
}

// Adds the MIDI members of archive `a` (a file of the batch), each a file
// of its own, a member named twice once; then, when the archive broke off,
// a problem row for the rest. False when it holds no MIDI member at all,
// and `none` says so.
bool add_members(const BatchFile& a, std::uint64_t max_bytes, std::vector<BatchFile>& out, std::string& none) {
    ArchiveListing listing;
    try {
        listing = list_archive(a.path, max_bytes);
    } catch (const Error& e) {
        listing.failure = e.what();
    }
    std::unordered_set<std::string> names;
    for (ArchiveEntry& e : listing.members) {
        std::string plain = plain_relative(e.name);
        if (!names.insert(plain).second) continue;
        BatchFile f;
        f.path = a.path + "/" + plain;
        f.resolved = a.resolved + "/" + plain;
        f.relative = (fs::path(a.relative) / plain).string();
        f.size = e.size;
        f.mtime_ns = a.mtime_ns;
        f.archive = a.path;
        f.member = std::move(e.name);
        f.member_index = e.index;
        out.push_back(std::move(f));
    }
    if (!listing.failure.empty()) {
        BatchFile rest = a;
        rest.problem = listing.failure;
        out.push_back(std::move(rest));
    }
    if (!listing.members.empty() || !listing.failure.empty()) return true;
    none = "no MIDI files in " + a.path;
    if (listing.archives_inside > 0) none += " (it holds archives: archives inside an archive are not opened)";
    return false;
}

// Whether `inner` is `outer` or lies below it, once both are resolved.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

}  // namespace

std::vector<BatchFile> find_batch_files(const std::vector<InputSource>& sources, const std::string& out,
                                        std::uint64_t max_bytes) {
    std::error_code ec;
    fs::path out_resolved = fs::weakly_canonical(fs::absolute(out, ec), ec);
    std::vector<BatchFile> files;
    for (const InputSource& s : sources) {
        if (s.is_list) {
            read_list(s.path, files);
            continue;
        }
        struct stat st {};
        if (::stat(s.path.c_str(), &st) != 0) {
            BatchFile f = file_at(s.path, "");
            throw Error(f.problem);
        }
        if (S_ISDIR(st.st_mode)) {
            fs::path resolved = fs::canonical(s.path, ec);
            if (!ec && !out.empty() && inside(out_resolved, resolved)) {
                throw Error("the output folder " + out + " is inside the input folder " + s.path +
                            ": its tables would be searched as input; choose an output folder outside it");
            }
            search_folder(s.path, files);
        } else {
            files.push_back(file_at(s.path, fs::path(s.path).filename().string()));
        }
    }
    std::unordered_map<std::string, std::string> folders;
    for (BatchFile& f : files) f.resolved = resolved_in(f.path, folders);
    // A file named twice (by a folder and a list, or through a link) is
    // converted once, where it came first.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::string nothing;  // why the files found so far hold no MIDI file
    std::vector<BatchFile> unique;
    unique.reserve(files.size());
    for (BatchFile& f : files) {
        if (f.problem.empty() && !seen.insert({f.id.dev, f.id.ino}).second) continue;
        if (!f.problem.empty() || !is_archive_name(f.path)) {
            unique.push_back(std::move(f));
            continue;
        }
        std::string none;
        bool named = std::any_of(sources.begin(), sources.end(),
                                 [&](const InputSource& s) { return !s.is_list && s.path == f.path; });
        // An archive named on the command line with no MIDI file in it is
        // the same mistake as a folder without one; one found in a folder
        // is one more file that is no MIDI file.
        if (!add_members(f, max_bytes, unique, none) && named) throw Error(none);
        if (unique.empty()) nothing = none;
    }
    // A folder whose only files were archives without a MIDI file.
    if (unique.empty() && !nothing.empty()) throw Error(nothing);
    return unique;
}

std::string table_folder_of(const std::string& relative) {
    fs::path p(relative);
    std::string stem = p.stem().string();
    // "..mid" and "...mid" keep their extension: "." and ".." name no folder.
    if (stem.empty() || stem == "." || stem == "..") return relative;
    // song.mid.gz: both extensions go.
    if (is_compressed_midi_name(p.filename().string())) p.replace_extension();
    return p.replace_extension().string();
}

std::string numbered_name(const std::string& name, int n) {
    // Built by append: g++ 12 at -O3 warns of a false overlap in "~" + string.
    std::string suffix = "~";
    suffix += std::to_string(n);
    std::size_t slash = name.rfind('/');
    std::size_t last = slash == std::string::npos ? 0 : slash + 1;
    std::string out = name;
    // A name of NAME_MAX bytes is cut, at a character's start, to make room.
    constexpr std::size_t name_max = 255;
    if (out.size() - last + suffix.size() > name_max) {
        std::size_t cut = last + name_max - suffix.size();
        while (cut > last && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out + suffix;
}

void assign_table_folders(std::vector<BatchFile>& files) {
    // 1. Every folder that other tables' folders lie in stays as it is: the
    //    file whose own folder would be one of them yields.
    std::unordered_set<std::string> parents;
    std::vector<std::string> wanted(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].problem.empty()) continue;
        wanted[i] = table_folder_of(files[i].relative);
        fs::path p(wanted[i]);
        for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
            if (!parents.insert(up.string()).second) break;
        }
    }
    // 2. In input order, the first free name.
    std::unordered_set<std::string> taken = {"summary.csv", "summary.journal"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].problem.empty()) continue;
        std::string name = wanted[i];
        for (int n = 2; parents.count(name) || taken.count(name) || is_work_folder_name(name); ++n) {
            name = numbered_name(wanted[i], n);
        }
        taken.insert(name);
        files[i].tables = std::move(name);
    }
}

TablePlace choose_table_place(const std::string& wanted, const std::string& recorded,
                              const std::unordered_set<std::string>& names,
                              const std::function<Place(const std::string&)>& place) {
    constexpr int most_names = 10000;
    for (int n = 1; n <= most_names; ++n) {
        std::string name = n == 1 ? wanted : numbered_name(wanted, n);
        if (n > 1 && (names.count(name) || is_work_folder_name(name))) continue;
        Place p = place(name);
        if (p == Place::blocked) return {};
        if (p == Place::free) return {name, false};
        if (p == Place::conversion_only && !recorded.empty() && name == recorded) return {name, true};
    }
    return {};
}

std::uint64_t shard_of(const std::string& relative, std::uint64_t shards) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : relative) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h % shards;
}

}  // namespace tactrel
