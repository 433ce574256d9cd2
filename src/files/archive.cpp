#include "files/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "error.hpp"
#include "loaded_library.hpp"

namespace tactrel {
namespace {

// libarchive is loaded when an archive or a compressed file is read, not
// when the program starts: every other run starts as fast as without it
// (it brings a dozen compression and crypto libraries along).
struct Archive {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_support_filter_gzip) support_gzip;
    decltype(&::archive_read_support_filter_bzip2) support_bzip2;
    decltype(&::archive_read_support_filter_xz) support_xz;
    decltype(&::archive_read_support_format_zip) support_zip;
    decltype(&::archive_read_support_format_tar) support_tar;
    decltype(&::archive_read_support_format_raw) support_raw;
    decltype(&::archive_read_open_fd) open_fd;
    decltype(&::archive_read_open_memory) open_memory;
    decltype(&::archive_read_next_header) next_header;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_read_data_skip) data_skip;
    decltype(&::archive_filter_count) filter_count;
    decltype(&::archive_filter_code) filter_code;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_size) entry_size;
    decltype(&::archive_entry_size_is_set) entry_size_is_set;
    decltype(&::archive_entry_hardlink) entry_hardlink;
};

// The library's functions; throws Error naming `path` where it cannot be loaded.
const Archive& library(const std::string& path) {
    static std::optional<Archive> loaded;
    if (loaded) return *loaded;
    std::string failure = "cannot read " + path;
    void* lib = load_library(TACTREL_ARCHIVE_SONAME, failure, "archive", "libarchive13");
    auto get = [&](auto& f, const char* name) { get_function(lib, TACTREL_ARCHIVE_SONAME, f, name, failure); };
    Archive a{};
    get(a.read_new, "archive_read_new");
    get(a.support_gzip, "archive_read_support_filter_gzip");
    get(a.support_bzip2, "archive_read_support_filter_bzip2");
    get(a.support_xz, "archive_read_support_filter_xz");
    get(a.support_zip, "archive_read_support_format_zip");
    get(a.support_tar, "archive_read_support_format_tar");
    get(a.support_raw, "archive_read_support_format_raw");
    get(a.open_fd, "archive_read_open_fd");
    get(a.open_memory, "archive_read_open_memory");
    get(a.next_header, "archive_read_next_header");
    get(a.read_data, "archive_read_data");
    get(a.data_skip, "archive_read_data_skip");
    get(a.filter_count, "archive_filter_count");
    get(a.filter_code, "archive_filter_code");
    get(a.error_string, "archive_error_string");
    get(a.read_free, "archive_read_free");
    get(a.entry_pathname, "archive_entry_pathname");
    get(a.entry_filetype, "archive_entry_filetype");
    get(a.entry_size, "archive_entry_size");
    get(a.entry_size_is_set, "archive_entry_size_is_set");
    get(a.entry_hardlink, "archive_entry_hardlink");
    loaded = a;
    return *loaded;
}

bool ends_with(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

constexpr std::string_view archive_suffixes[] = {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"};
constexpr std::string_view midi_suffixes[] = {".mid", ".midi", ".kar", ".rmi", ".smf"};
constexpr std::string_view compressed_suffixes[] = {".gz", ".bz2", ".xz"};

// Only the three compressions and the two archive forms a corpus ships in
// are read: every reader libarchive has beyond them is code an input could reach.
struct Reader {
    const Archive& lib;
    struct archive* a;
    Reader(const Archive& l, const std::string& path) : lib(l), a(l.read_new()) {
        if (!a) throw Error("cannot read " + path + ": out of memory");
        lib.support_gzip(a);
        lib.support_bzip2(a);
        lib.support_xz(a);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { lib.read_free(a); }
    std::string why() const {
        const char* s = lib.error_string(a);
        return s ? one_line(s) : std::string("unknown error");
    }
    bool compressed() const { return lib.filter_count(a) > 1; }
};

struct ClosesFd {
    int fd;
    ~ClosesFd() { ::close(fd); }
};

enum class Read { whole, past_bound, broken };

// Reads the current member's data into `out`, at most `max_bytes`.
Read read_member(Reader& r, std::uint64_t max_bytes, std::vector<std::uint8_t>& out) {
    std::uint8_t chunk[1 << 16];
    for (;;) {
        la_ssize_t n = r.lib.read_data(r.a, chunk, sizeof chunk);
        if (n < 0) return Read::broken;
        if (n == 0) return Read::whole;
        if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return Read::past_bound;
        out.insert(out.end(), chunk, chunk + n);
    }
}

// Reads the one stream of a reader opened on raw data.
std::vector<std::uint8_t> inflate_opened(Reader& r, const std::string& name, std::uint64_t max_bytes) {
    struct archive_entry* entry = nullptr;
    if (r.lib.next_header(r.a, &entry) != ARCHIVE_OK) throw Error("cannot read " + name + ": " + r.why());
    if (!r.compressed()) throw Error("cannot read " + name + ": not gzip, bzip2 or xz data");
    std::vector<std::uint8_t> out;
    switch (read_member(r, max_bytes, out)) {
        case Read::whole: return out;
        case Read::past_bound: throw Error("cannot read " + name + ": " + past_size_bound(max_bytes));
        case Read::broken: break;
    }
    throw Error("cannot read " + name + ": " + r.why());
}

}  // namespace

bool is_archive_name(std::string_view name) {
    return std::any_of(std::begin(archive_suffixes), std::end(archive_suffixes),
                       [&](std::string_view s) { return ends_with(name, s); });
}

bool is_midi_name(std::string_view name) {
    return std::any_of(std::begin(midi_suffixes), std::end(midi_suffixes),
                       [&](std::string_view s) { return ends_with(name, s); });
}

bool is_compressed_midi_name(std::string_view name) {
    for (std::string_view s : compressed_suffixes) {
        if (ends_with(name, s)) return is_midi_name(name.substr(0, name.size() - s.size()));
    }
    return false;
}

std::string past_size_bound(std::uint64_t max_bytes) {
    std::uint64_t mb = max_bytes >> 20;
    return "larger than " + (mb << 20 == max_bytes ? std::to_string(mb) + " MB" : std::to_string(max_bytes) + " bytes") +
           " once decompressed (the bound of --max-file-size)";
}

// An archive opened for reading: its reader, its file.
struct ArchiveCursor::Open {
    Reader r;
    int fd;
    std::uint64_t next = 0;  // the index of the entry the next header gives
    Open(const std::string& path) : r(library(path), path), fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
        r.lib.support_zip(r.a);
        r.lib.support_tar(r.a);
        if (r.lib.open_fd(r.a, fd, 1 << 16) != ARCHIVE_OK) {
            ::close(fd);
            throw Error("cannot read " + path + ": " + r.why());
        }
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() {
        // The reader goes first: it may still read from the file as it ends.
        r.lib.read_free(r.a);
        r.a = nullptr;
        ::close(fd);
    }
    // The next entry's header; nullptr at the archive's end; throws Error
    // "why" where it breaks off.
    struct archive_entry* next_entry() {
        struct archive_entry* entry = nullptr;
        int status = r.lib.next_header(r.a, &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw Error(r.why());
        ++next;
        return entry;
    }
};

namespace {

// What an entry is; none for a folder, which is no member of its own.
std::optional<MemberKind> kind_of(const Archive& lib, struct archive_entry* entry) {
    bool has_data = lib.entry_size_is_set(entry) && lib.entry_size(entry) > 0;
    // A tar's hard link has no data of its own: it is its target's.
    if (lib.entry_hardlink(entry) && !has_data) return MemberKind::hard_link;
    switch (lib.entry_filetype(entry)) {
        case AE_IFREG: return MemberKind::file;
        case AE_IFDIR: return std::nullopt;
        case AE_IFLNK: return MemberKind::symbolic_link;
        case AE_IFCHR:
        case AE_IFBLK: return MemberKind::device;
        case AE_IFIFO: return MemberKind::fifo;
        default: return MemberKind::other;
    }
}

std::uint64_t put_name(std::string& names, std::string_view name) {
    std::uint64_t at = names.size();
    names.append(name);
    return at;
}

// Gives each hard link of `out` its target: the latest entry before it of
// the name it links to, read as a file. Among the MIDI members first; the
// targets not among them (a MIDI name linked to another name) are looked
// for in a second pass over the headers, which only such an archive costs.
void resolve_links(const std::string& path, ArchiveListing& out) {
    std::unordered_map<std::string_view, std::size_t> latest;  // MIDI member by name, the latest so far
    std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;  // links not resolved so, by target
    for (std::size_t k = 0; k < out.members.size(); ++k) {
        ArchiveEntry& e = out.members[k];
        if (e.kind == MemberKind::hard_link) {
            LinkTarget& target = out.links[k];
            auto it = latest.find(out.name(target));
            std::size_t t = it == latest.end() ? out.members.size() : it->second;
            if (t < k && out.members[t].kind == MemberKind::hard_link && out.links[t].found) {
                target = out.links[t];
                e.size = out.members[t].size;
            } else if (t < k && out.members[t].kind == MemberKind::file) {
                target.index = out.members[t].index;
                target.found = true;
                e.size = out.members[t].size;
            } else {
                wanted[out.name(target)].push_back(k);
            }
        }
        latest[out.name(e)] = k;
    }
    if (wanted.empty()) return;
    ArchiveCursor::Open open(path);
    std::uint64_t last = 0;
    for (const auto& [name, links] : wanted) last = std::max(last, out.members[links.back()].index);
    try {
        for (struct archive_entry* entry; open.next < last && (entry = open.next_entry());) {
            const char* name = open.r.lib.entry_pathname(entry);
            auto it = name ? wanted.find(name) : wanted.end();
            if (it == wanted.end() || kind_of(open.r.lib, entry) != MemberKind::file) continue;
            std::int64_t size = open.r.lib.entry_size_is_set(entry) ? open.r.lib.entry_size(entry) : 0;
            for (std::size_t k : it->second) {
                ArchiveEntry& e = out.members[k];
                if (open.next - 1 >= e.index) continue;
                out.links[k].index = open.next - 1;
                out.links[k].found = true;
                e.size = size;
            }
        }
    } catch (const Error&) {
        // The links past the break stay unresolved: each fails alone.
    }
}

}  // namespace

std::string past_member_bound(std::uint64_t max_members) {
    return "it holds more than " + std::to_string(max_members) + " members (the bound of --max-members)";
}

ArchiveListing list_archive(const std::string& path, std::uint64_t max_bytes, std::uint64_t max_members) {
    ArchiveCursor::Open open(path);
    ArchiveListing out;
    std::string last;
    for (;;) {
        struct archive_entry* entry = nullptr;
        try {
            entry = open.next_entry();
        } catch (const Error& e) {
            if (open.next == 0) throw Error("cannot read " + path + ": " + e.what());
            out.failure = "cannot read " + path + " past " + one_line(last) + ": " + e.what();
            break;
        }
        if (!entry) break;
        if (open.next > max_members) {
            out.failure = "cannot read " + path + " past " + one_line(last) + ": " + past_member_bound(max_members);
            break;
        }
        const char* name = open.r.lib.entry_pathname(entry);
        std::optional<MemberKind> kind = name ? kind_of(open.r.lib, entry) : std::nullopt;
        if (!kind) continue;
        last = name;
        std::int64_t size = open.r.lib.entry_size_is_set(entry) ? open.r.lib.entry_size(entry) : 0;
        if (is_midi_name(name) || is_compressed_midi_name(name)) {
            ArchiveEntry e;
            e.name_at = put_name(out.names, name);
            e.name_size = static_cast<std::uint32_t>(std::string_view(name).size());
            e.kind = *kind;
            e.index = open.next - 1;
            e.size = *kind == MemberKind::file ? size : 0;
            if (*kind == MemberKind::hard_link) {
                std::string_view target = open.r.lib.entry_hardlink(entry);
                LinkTarget& t = out.links[out.members.size()];
                t.name_at = put_name(out.names, target);
                t.name_size = static_cast<std::uint32_t>(target.size());
            }
            out.members.push_back(e);
        } else if (*kind == MemberKind::file && is_archive_name(name)) {
            ++out.archives_inside;
        }
        // In a compressed stream the entry's data would have to be inflated
        // to reach the next one: that is a bomb's whole cost.
        if (open.r.compressed() && size > 0 && static_cast<std::uint64_t>(size) > max_bytes) {
            out.failure = "cannot read " + path + " past " + one_line(last) + ": it is " + past_size_bound(max_bytes);
            break;
        }
    }
    if (!out.links.empty()) resolve_links(path, out);
    return out;
}

ArchiveCursor::ArchiveCursor(std::string path) : path_(std::move(path)) {}
ArchiveCursor::~ArchiveCursor() = default;

ArchiveMember ArchiveCursor::read(std::string_view wanted, std::uint64_t index, std::string_view shown_name,
                                  std::uint64_t max_bytes) {
    std::string shown = path_ + "/" + one_line(shown_name);
    ArchiveMember m;
    try {
        if (open_ && open_->next > index) open_.reset();
        if (!open_) open_ = std::make_unique<Open>(path_);
        struct archive_entry* found = nullptr;
        while (open_->next <= index) {
            found = open_->next_entry();
            if (!found) throw Error("the archive ends before it");
        }
        const char* name = open_->r.lib.entry_pathname(found);
        if (!name || wanted != name) throw Error("the archive changed while the batch ran");
        switch (read_member(open_->r, max_bytes, m.bytes)) {
            case Read::whole: break;
            case Read::past_bound: throw Error(past_size_bound(max_bytes));
            case Read::broken: throw Error(open_->r.why());
        }
    } catch (const Error& e) {
        // Nothing is read past a member that failed: the next one opens the
        // archive again, so that a bomb's rest is never inflated.
        open_.reset();
        m.bytes = {};
        std::string why = e.what();
        m.failure = why.starts_with("cannot ") ? why : "cannot read " + shown + ": " + why;
        return m;
    }
    if (is_compressed_midi_name(shown_name)) {
        try {
            m.bytes = inflate_bytes(m.bytes, shown, max_bytes);
        } catch (const Error& e) {
            m.bytes = {};
            m.failure = e.what();
        }
    }
    return m;
}

std::vector<std::uint8_t> inflate_bytes(std::span<const std::uint8_t> bytes, const std::string& name,
                                        std::uint64_t max_bytes) {
    Reader r(library(name), name);
    r.lib.support_raw(r.a);
    if (r.lib.open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw Error("cannot read " + name + ": " + r.why());
    }
    return inflate_opened(r, name, max_bytes);
}

std::vector<std::uint8_t> read_compressed_file(const std::string& path, std::uint64_t max_bytes) {
    Reader r(library(path), path);
    r.lib.support_raw(r.a);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
    ClosesFd closes{fd};
    if (r.lib.open_fd(r.a, fd, 1 << 16) != ARCHIVE_OK) throw Error("cannot read " + path + ": " + r.why());
    return inflate_opened(r, path, max_bytes);
}

}  // namespace tactrel
