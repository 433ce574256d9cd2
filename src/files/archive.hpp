#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tactrel {

// The most bytes one input may hold once decompressed, unless
// --max-file-size says otherwise: a decompression bomb costs no more.
inline constexpr std::uint64_t default_max_file_bytes = std::uint64_t{256} << 20;

// Names read member by member: .zip, .tar, .tar.gz, .tgz, .tar.bz2, .tbz2,
// .tar.xz, .txz (in any case).
bool is_archive_name(std::string_view name);

// A MIDI file's name: .mid, .midi, .kar, .rmi or .smf (in any case).
bool is_midi_name(std::string_view name);

// A compressed MIDI file's name: .gz, .bz2 or .xz after a MIDI file's name
// ("song.mid.gz").
bool is_compressed_midi_name(std::string_view name);

// The most entries a batch lists in one archive, unless --max-members says
// otherwise: an archive of a million empty members costs no more.
inline constexpr std::uint64_t default_max_members = 1000000;

// What a member is, as its header says.
enum class MemberKind : std::uint8_t {
    file,           // a regular file: read
    hard_link,      // a hard link: read as the member it links to
    symbolic_link,  // the rest are never read: no link is followed, no device opened
    device,
    fifo,
    other,
};

// One MIDI-named member of an archive as its listing found it, in 32
// bytes: its name is held in the listing's `names`, one after another.
struct ArchiveEntry {
    std::uint64_t name_at = 0;  // its path inside the archive, as stored
    std::uint32_t name_size = 0;
    MemberKind kind = MemberKind::file;
    std::uint64_t index = 0;  // its place among all the archive's entries, from 0
    std::int64_t size = 0;    // decompressed, as its header gives it (0: not given); a hard link's: its target's
};

// A hard link's target: the name it links to and, when `found`, the entry
// it reads (the latest regular file of that name before it).
struct LinkTarget {
    std::uint64_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint64_t index = 0;
    bool found = false;
};

// What a listing found in an archive.
struct ArchiveListing {
    std::string names;                  // the members' names, back to back
    std::vector<ArchiveEntry> members;  // MIDI-named members (or .mid.gz and the like), of every kind, in archive order
    std::unordered_map<std::size_t, LinkTarget> links;  // the hard links' targets, by place in `members`
    std::size_t archives_inside = 0;    // members named as archives: never opened
    std::string failure;  // empty when read to its end; else why the members past `members` are unknown, one line

    std::string_view name(const ArchiveEntry& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
    std::string_view name(const LinkTarget& t) const { return std::string_view(names).substr(t.name_at, t.name_size); }
};

// Lists the MIDI members of the archive at `path` by their headers, without
// reading their data where the format lets it skip them. In a compressed
// stream, reaching the entries after one larger than `max_bytes` would cost
// its whole inflation: the listing stops there (that entry listed when it is
// a MIDI member) and says so in `failure`; it stops too after `max_members`
// entries of any kind, saying so. Throws Error "cannot read PATH: reason"
// when the archive cannot be opened at all.
ArchiveListing list_archive(const std::string& path, std::uint64_t max_bytes,
                            std::uint64_t max_members = default_max_members);

// The one-line reason an archive's listing stopped at the bound:
// "it holds more than 1000000 members (the bound of --max-members)".
std::string past_member_bound(std::uint64_t max_members);

// A member's bytes, or why there are none.
struct ArchiveMember {
    std::vector<std::uint8_t> bytes;  // decompressed (a .gz member is inflated too)
    std::string failure;              // empty when read whole; otherwise why not, in one line
};

// Reads members of one archive in archive order, keeping it open between
// them, so that a corpus's archive is inflated once however many members it
// has; a member before the last one read opens it again.
class ArchiveCursor {
public:
    explicit ArchiveCursor(std::string path);
    ArchiveCursor(const ArchiveCursor&) = delete;
    ArchiveCursor& operator=(const ArchiveCursor&) = delete;
    ~ArchiveCursor();
    const std::string& path() const { return path_; }
    // The entry `index` of the archive, stored as `name` (as list_archive
    // gave them; a hard link's target), read whole within `max_bytes`: a
    // member larger fails alone, and so does one the archive breaks off in
    // or before. `shown` names the member in messages.
    ArchiveMember read(std::string_view name, std::uint64_t index, std::string_view shown, std::uint64_t max_bytes);

    struct Open;  // the archive as it is read, between two members

private:
    std::string path_;
    std::unique_ptr<Open> open_;
};

// The bytes of a compressed file (gzip, bzip2 or xz), inflated in memory.
// Throws Error "cannot read PATH: reason", among them when they would hold
// more than `max_bytes`.
std::vector<std::uint8_t> read_compressed_file(const std::string& path, std::uint64_t max_bytes);

// The same for compressed bytes already in memory; `name` names them in the
// message.
std::vector<std::uint8_t> inflate_bytes(std::span<const std::uint8_t> bytes, const std::string& name,
                                        std::uint64_t max_bytes);

// The one-line reason an input is past the bound: "larger than 256 MB once
// decompressed (the bound of --max-file-size)".
std::string past_size_bound(std::uint64_t max_bytes);

}  // namespace tactrel
