#pragma once

#include <cstdint>
#include <functional>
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

// One member of an archive, read whole into memory of its own.
struct ArchiveMember {
    std::string name;                 // its path inside the archive, as stored
    std::vector<std::uint8_t> bytes;  // decompressed (a .gz member is inflated too)
    std::string failure;              // empty when read whole; otherwise why not, in one line
};

// Reads the archive at `path` without unpacking it to disk: every regular
// member whose name `wanted` accepts is read into memory (and, when its own
// name is compressed, inflated) and given to `take`, in archive order;
// members of other names are skipped unread. A member that would hold more
// than `max_bytes` is given with its failure and no bytes. Archives inside
// the archive are members like others: `wanted` decides, and they are
// never opened. Throws Error "cannot read PATH: reason" when the archive
// cannot be opened or breaks off; the members given before stand.
void read_archive(const std::string& path, std::uint64_t max_bytes,
                  const std::function<bool(std::string_view)>& wanted,
                  const std::function<void(ArchiveMember&)>& take);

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
