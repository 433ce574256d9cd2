#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// One MIDI member of an archive as its listing found it.
struct ArchiveEntry {
    std::string name;          // its path inside the archive, as stored
    std::uint64_t index = 0;   // its place among all the archive's entries, from 0
    std::int64_t size = 0;     // decompressed, as its header gives it (0: not given)
};

// What a listing found in an archive.
struct ArchiveListing {
    std::vector<ArchiveEntry> members;  // regular members with a MIDI name (or .mid.gz and the like), in archive order
    std::size_t archives_inside = 0;    // members named as archives: never opened
    std::string failure;  // empty when read to its end; else why the members past `members` are unknown, one line
};

// Lists the MIDI members of the archive at `path` by their headers, without
// reading their data where the format lets it skip them. In a compressed
// stream, reaching the entries after one larger than `max_bytes` would cost
// its whole inflation: the listing stops there (that entry listed when it is
// a MIDI member) and says so in `failure`. Throws Error "cannot read PATH:
// reason" when the archive cannot be opened at all.
ArchiveListing list_archive(const std::string& path, std::uint64_t max_bytes);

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
    // The member of `entry` (as list_archive gave it), read whole within
    // `max_bytes`: a member larger fails alone, and so does one the archive
    // breaks off in or before.
    ArchiveMember read(const ArchiveEntry& entry, std::uint64_t max_bytes);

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
