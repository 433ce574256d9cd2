#include "batch/inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <unordered_map>
#include <tuple>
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

// Each folder of the batch's files, resolved once, by its path as given.
using ResolvedFolders = std::unordered_map<std::string, std::string>;

// A file found in a folder or named by a list, checked without opening it:
// a broken link or a file that is no regular file is a problem of its own.
BatchFile file_at(const std::string& path, std::string relative, ResolvedFolders& folders) {
    BatchFile f;
    f.path = path;
    f.relative = std::move(relative);
    f.resolved = resolved_in(path, folders);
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
void search_folder(const std::string& root, BatchFiles& out, ResolvedFolders& resolved) {
    const std::size_t first = out.size();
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
                out.push_back(file_at(e.path().string(), e.path().lexically_relative(root).string(), resolved));
            }
        }
        if (ec) {
            BatchFile f;
            f.path = folder.string();
            f.relative = folder.lexically_relative(root).string();
            f.resolved = resolved_in(f.path, resolved);
            f.problem = "cannot read folder " + folder.string() + ": " + ec.message();
            out.push_back(std::move(f));
        }
    }
    if (out.size() == first) {
        throw Error("no MIDI files in " + root + " (.mid, .midi, .kar, .rmi or .smf, in any folder below it)");
    }
    out.sort_from(first);
}

void read_list(const std::string& list, BatchFiles& out, ResolvedFolders& resolved) {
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
        out.push_back(file_at(line, plain_relative(line), resolved));
    }
    if (in->bad()) throw Error("cannot read the list " + list);
    if (out.size() == before) {
        throw Error("no files in the list " + std::string(list == "-" ? "on standard input" : list) +
                    " (one path a line)");
    }
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// Which members of `listing` a later member of the same plain name
// replaces, as `tar x` replaces an earlier file by a later one. Sorted
// hashes of the plain names find them, 12 bytes a member.
std::vector<bool> replaced_members(const ArchiveListing& listing) {
    const std::size_t n = listing.members.size();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_name(n);
    for (std::size_t k = 0; k < n; ++k) {
        by_name[k] = {fnv1a(plain_relative(std::string(listing.name(listing.members[k])))), static_cast<std::uint32_t>(k)};
    }
    std::sort(by_name.begin(), by_name.end());
    std::vector<bool> replaced(n);
    for (std::size_t i = 0, j; i < n; i = j) {
        for (j = i + 1; j < n && by_name[j].first == by_name[i].first;) ++j;
        // Names of one hash: the same name unless two names share it.
        for (std::size_t a = i; a + 1 < j; ++a) {
            std::string plain = plain_relative(std::string(listing.name(listing.members[by_name[a].second])));
            for (std::size_t b = a + 1; b < j && !replaced[by_name[a].second]; ++b) {
                replaced[by_name[a].second] =
                    plain == plain_relative(std::string(listing.name(listing.members[by_name[b].second])));
            }
        }
    }
    return replaced;
}

MemberProblem problem_of(MemberKind kind) {
    switch (kind) {
        case MemberKind::file:
        case MemberKind::hard_link: return MemberProblem::none;
        case MemberKind::symbolic_link: return MemberProblem::symbolic_link;
        case MemberKind::device: return MemberProblem::device;
        case MemberKind::fifo: return MemberProblem::fifo;
        case MemberKind::other: break;
    }
    return MemberProblem::other;
}

// The summary's message for a member that is not read.
std::string member_problem_text(MemberProblem p, const std::string& path) {
    switch (p) {
        case MemberProblem::none: break;
        case MemberProblem::replaced:
            return path + ": replaced by a later member of the same name (the last copy is read, as tar x extracts it)";
        case MemberProblem::symbolic_link: return path + ": a symbolic link in the archive: skipped (links are not followed)";
        case MemberProblem::device: return path + ": a device in the archive: skipped (only regular files are read)";
        case MemberProblem::fifo: return path + ": a FIFO in the archive: skipped (only regular files are read)";
        case MemberProblem::other: return path + ": not a regular file in the archive: skipped";
    }
    return "";
}

// Adds the MIDI members of archive `a` (a file of the batch), each a file
// of its own; then, when the archive broke off or passed `max_members`, a
// problem row for the rest. False when it holds no MIDI member at all, and
// `none` says so.
bool add_members(const BatchFile& a, std::uint64_t max_bytes, std::uint64_t max_members, BatchFiles& out,
                 std::string& none) {
    ArchiveListing listing;
    try {
        listing = list_archive(a.path, max_bytes, max_members);
    } catch (const Error& e) {
        listing.failure = e.what();
    }
    std::vector<bool> replaced = replaced_members(listing);
    std::uint32_t slot = out.add_archive(a);
    for (std::size_t k = 0; k < listing.members.size(); ++k) {
        const ArchiveEntry& e = listing.members[k];
        std::string_view name = listing.name(e);
        if (e.kind != MemberKind::hard_link || replaced[k]) {
            out.add_member(slot, name, e.index, e.size, replaced[k] ? MemberProblem::replaced : problem_of(e.kind));
            continue;
        }
        // A hard link is read as its target, under its own name.
        BatchFile f;
        std::string plain = plain_relative(std::string(name));
        f.path = a.path + "/" + plain;
        f.resolved = a.resolved + "/" + plain;
        f.relative = (fs::path(a.relative) / plain).string();
        f.mtime_ns = a.mtime_ns;
        f.archive = a.path;
        const LinkTarget& target = listing.links.at(k);
        if (!target.found) {
            f.problem = f.path + ": a hard link to " + one_line(std::string(listing.name(target))) +
                        ", which is no regular file before it in the archive: skipped";
        } else {
            f.size = e.size;
            f.member = listing.name(target);
            f.member_index = target.index;
        }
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

// The files of `sources` as they are found, in input order, each named
// as often as the sources name it.
BatchFiles files_found(const std::vector<InputSource>& sources, const std::string& out) {
    std::error_code ec;
    fs::path out_resolved = fs::weakly_canonical(fs::absolute(out, ec), ec);
    ResolvedFolders resolved;
    BatchFiles files;
    for (const InputSource& s : sources) {
        if (s.is_list) {
            read_list(s.path, files, resolved);
            continue;
        }
        struct stat st {};
        if (::stat(s.path.c_str(), &st) != 0) {
            BatchFile f = file_at(s.path, "", resolved);
            throw Error(f.problem);
        }
        if (S_ISDIR(st.st_mode)) {
            fs::path folder = fs::canonical(s.path, ec);
            if (!ec && !out.empty() && inside(out_resolved, folder)) {
                throw Error("the output folder " + out + " is inside the input folder " + s.path +
                            ": its tables would be searched as input; choose an output folder outside it");
            }
            search_folder(s.path, files, resolved);
        } else {
            files.push_back(file_at(s.path, fs::path(s.path).filename().string(), resolved));
        }
    }
    return files;
}

// Which files come again after their first place (the same file, by
// device and inode, named twice), by index.
std::vector<bool> named_before(const BatchFiles& files) {
    std::vector<bool> again(files.size());
    std::optional<FileId> first;  // of the identity seen last
    for (std::uint32_t i : files.by_identity()) {
        BatchFile f = files[i];
        if (!f.problem.empty()) continue;
        again[i] = first && *first == f.id;
        first = f.id;
    }
    return again;
}

}  // namespace

BatchFiles find_batch_files(const std::vector<InputSource>& sources, const std::string& out, std::uint64_t max_bytes,
                            std::uint64_t max_members) {
    BatchFiles files = files_found(sources, out);
    // A file named twice (by a folder and a list, or through a link) is
    // converted once, where it came first.
    std::vector<bool> again = named_before(files);
    bool archives = false;
    for (std::size_t i = 0; i < files.size() && !archives; ++i) archives = is_archive_name(files.path(i));
    // Without archives the list keeps its place: no second list beside it.
    if (!archives) {
        files.drop(again);
        return files;
    }
    std::string nothing;  // why the files found so far hold no MIDI file
    files.rebuild([&](std::size_t k, const BatchFile& f, const std::function<void()>& keep) {
        if (again[k]) return;
        if (!f.problem.empty() || !is_archive_name(f.path)) {
            keep();
            return;
        }
        std::string none;
        bool named = std::any_of(sources.begin(), sources.end(),
                                 [&](const InputSource& s) { return !s.is_list && s.path == f.path; });
        // An archive named on the command line with no MIDI file in it is
        // the same mistake as a folder without one; one found in a folder
        // is one more file that is no MIDI file.
        if (!add_members(f, max_bytes, max_members, files, none) && named) throw Error(none);
        if (files.empty()) nothing = none;
    });
    // A folder whose only files were archives without a MIDI file.
    if (files.empty() && !nothing.empty()) throw Error(nothing);
    return files;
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

void assign_table_folders(BatchFiles& files) {
    // 1. Every folder that other tables' folders lie in stays as it is: the
    //    file whose own folder would be one of them yields.
    std::unordered_set<std::string> parents;
    for (std::size_t i = 0; i < files.size(); ++i) {
        BatchFile f = files[i];
        if (!f.problem.empty()) continue;
        fs::path p(table_folder_of(f.relative));
        for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
            if (!parents.insert(up.string()).second) break;
        }
    }
    // 2. In input order, the first free name.
    NameSet taken = {"summary.csv", "summary.journal"};
    taken.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        BatchFile f = files[i];
        if (!f.problem.empty()) continue;
        std::string wanted = table_folder_of(f.relative);
        std::string name = wanted;
        for (int n = 2; parents.count(name) || taken.contains(name) || is_work_folder_name(name); ++n) {
            name = numbered_name(wanted, n);
        }
        taken.insert(name);
        files.set_tables(i, name);
    }
}

TablePlace choose_table_place(const std::string& wanted, const std::string& recorded, const NameSet& names,
                              const std::function<Place(const std::string&)>& place) {
    constexpr int most_names = 10000;
    for (int n = 1; n <= most_names; ++n) {
        std::string name = n == 1 ? wanted : numbered_name(wanted, n);
        if (n > 1 && (names.contains(name) || is_work_folder_name(name))) continue;
        Place p = place(name);
        if (p == Place::blocked) return {};
        if (p == Place::free) return {name, false};
        if (p == Place::conversion_only && !recorded.empty() && name == recorded) return {name, true};
    }
    return {};
}

std::uint64_t shard_of(const std::string& relative, std::uint64_t shards) { return fnv1a(relative) % shards; }

NameSet::NameSet(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) insert(n);
}

void NameSet::reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(want, 0);
    for (std::uint64_t h : old) {
        if (h != 0) slots_[slot_of(h)] = h;
    }
}

// The slot that holds `hash`, or the free one where it would go.
std::size_t NameSet::slot_of(std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t k = static_cast<std::size_t>(hash) & mask;
    while (slots_[k] != 0 && slots_[k] != hash) k = (k + 1) & mask;
    return k;
}

bool NameSet::insert(std::string_view name) {
    std::uint64_t h = std::max<std::uint64_t>(fnv1a(name), 1);
    if (2 * (count_ + 1) > slots_.size()) reserve(count_ + 1 > 8 ? 2 * (count_ + 1) : 8);
    std::size_t k = slot_of(h);
    if (slots_[k] == h) return false;
    slots_[k] = h;
    ++count_;
    return true;
}

bool NameSet::contains(std::string_view name) const {
    if (slots_.empty()) return false;
    std::uint64_t h = std::max<std::uint64_t>(fnv1a(name), 1);
    return slots_[slot_of(h)] == h;
}

// Names go into blocks of 1 MiB (a longer one into a block of its own), by
// block and place: a block never moves, nor grows beyond what it reserved.
std::uint64_t BatchFiles::put_name(std::string_view name) {
    constexpr std::size_t block_size = std::size_t{1} << 20;
    if (name_blocks_.empty() || name_blocks_.back().size() + name.size() > name_blocks_.back().capacity()) {
        name_blocks_.emplace_back().reserve(std::max(block_size, name.size()));
    }
    std::string& b = name_blocks_.back();
    std::uint64_t at = (static_cast<std::uint64_t>(name_blocks_.size() - 1) << 32) | b.size();
    b.append(name);
    return at;
}

std::string_view BatchFiles::name_of(const Entry& e) const {
    return std::string_view(name_blocks_[e.name_at >> 32]).substr(e.name_at & 0xffffffffu, e.name_size);
}

std::string_view BatchFiles::relative_of(const Entry& e) const {
    if (e.kind == Kind::whole) return whole_[e.at].relative;
    std::string_view path = name_of(e);
    return path.substr(path.size() - e.relative_size);
}

// A file of a folder or a list that has no problem is held plain when its
// relative path ends its path and its resolved path is a folder and its
// name: each part of it then comes back byte for byte.
bool BatchFiles::put_plain(const BatchFile& f) {
    if (!f.problem.empty() || !f.archive.empty() || !f.member.empty() || f.summary_only) return false;
    std::string_view path = f.path;
    std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0: the whole path
    std::string_view resolved = f.resolved;
    bool fits = path.size() <= UINT32_MAX && f.relative.size() <= UINT16_MAX && path.ends_with(f.relative) &&
                !name.empty() && resolved.size() > name.size() && resolved.ends_with(name) &&
                resolved[resolved.size() - name.size() - 1] == '/';
    if (!fits) return false;
    std::string_view folder = resolved.substr(0, resolved.size() - name.size() - 1);
    if (folders_.empty() || folders_.back() != folder) folders_.emplace_back(folder);
    Entry e;
    e.kind = Kind::plain;
    e.name_at = put_name(path);
    e.name_size = static_cast<std::uint32_t>(path.size());
    e.relative_size = static_cast<std::uint16_t>(f.relative.size());
    e.at = static_cast<std::uint32_t>(folders_.size() - 1);
    e.size = f.size;
    e.mtime_ns = f.mtime_ns;
    e.id = f.id;
    entries_.push_back(e);
    if (!f.tables.empty()) set_tables(entries_.size() - 1, f.tables);
    return true;
}

BatchFile BatchFiles::file_of(const Entry& e) const {
    if (e.kind == Kind::whole) return whole_[e.at];
    BatchFile f;
    if (e.kind == Kind::plain) {
        f.path = name_of(e);
        f.relative = relative_of(e);
        f.resolved = folders_[e.at];
        f.resolved.push_back('/');
        f.resolved.append(f.path, f.path.rfind('/') + 1);
        f.size = e.size;
        f.mtime_ns = e.mtime_ns;
        f.id = e.id;
    } else {
        const Archive& a = archives_[e.at];
        f.member = name_of(e);
        std::string plain = plain_relative(f.member);
        f.path = a.path + "/" + plain;
        f.resolved = a.resolved + "/" + plain;
        f.relative = (fs::path(a.relative) / plain).string();
        f.size = e.size;
        f.mtime_ns = a.mtime_ns;
        f.archive = a.path;
        f.member_index = e.member_index;
        f.problem = member_problem_text(e.problem, f.path);
        f.summary_only = e.problem == MemberProblem::replaced;
    }
    if (e.own_tables) {
        f.tables = table_folder_of(f.relative);
    } else if (auto it = other_tables_.find(e.name_at); it != other_tables_.end()) {
        f.tables = it->second;
    }
    return f;
}

BatchFile BatchFiles::operator[](std::size_t i) const { return file_of(entries_[i]); }

void BatchFiles::push_back(BatchFile f) {
    if (put_plain(f)) return;
    Entry e;
    e.kind = Kind::whole;
    e.at = static_cast<std::uint32_t>(whole_.size());
    whole_.push_back(std::move(f));
    entries_.push_back(e);
}

std::uint32_t BatchFiles::add_archive(const BatchFile& archive) {
    archives_.push_back({archive.path, archive.relative, archive.resolved, archive.mtime_ns});
    return static_cast<std::uint32_t>(archives_.size() - 1);
}

void BatchFiles::add_member(std::uint32_t archive, std::string_view stored, std::uint64_t index, std::int64_t size,
                            MemberProblem problem) {
    Entry e;
    e.kind = Kind::member;
    e.name_at = put_name(stored);
    e.name_size = static_cast<std::uint32_t>(stored.size());
    e.member_index = index;
    e.size = size;
    e.at = archive;
    e.problem = problem;
    entries_.push_back(e);
}

void BatchFiles::set_tables(std::size_t i, const std::string& tables) {
    Entry& e = entries_[i];
    if (e.kind == Kind::whole) {
        whole_[e.at].tables = tables;
        return;
    }
    std::string relative = e.kind == Kind::plain ? std::string(relative_of(e)) : (*this)[i].relative;
    e.own_tables = !tables.empty() && tables == table_folder_of(relative);
    if (e.own_tables || tables.empty()) {
        other_tables_.erase(e.name_at);
    } else {
        other_tables_[e.name_at] = tables;
    }
}

void BatchFiles::keep_if(const std::function<bool(const BatchFile&)>& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (keep((*this)[i])) entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
    entries_.shrink_to_fit();
}

void BatchFiles::sort_from(std::size_t first) {
    std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(first), entries_.end(),
              [&](const Entry& a, const Entry& b) { return relative_of(a) < relative_of(b); });
}

std::vector<std::uint32_t> BatchFiles::by_identity() const {
    std::vector<std::uint32_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    auto id = [&](std::uint32_t i) {
        const Entry& e = entries_[i];
        FileId f = e.kind == Kind::plain ? e.id : e.kind == Kind::whole ? whole_[e.at].id : FileId{};
        return std::tuple(f.dev, f.ino, i);
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return id(a) < id(b); });
    return order;
}

std::string_view BatchFiles::path(std::size_t i) const {
    const Entry& e = entries_[i];
    if (e.kind == Kind::whole) return whole_[e.at].path;
    // A member's path is its archive's and its name: an archive is no member.
    return e.kind == Kind::plain ? name_of(e) : std::string_view();
}

void BatchFiles::drop(const std::vector<bool>& which) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!which[i]) entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
}

void BatchFiles::rebuild(const Rebuild& each) {
    std::deque<Entry> old;
    old.swap(entries_);
    for (std::size_t k = 0; k < old.size(); ++k) {
        each(k, file_of(old[k]), [&] { entries_.push_back(old[k]); });
    }
}

}  // namespace tactrel
