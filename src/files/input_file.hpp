#pragma once

#include <cstdint>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tactrel {

// A whole input file's bytes, in memory of the program's own.
struct FileBytes {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;  // bytes mapped at data

    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    ~FileBytes();

    std::span<const std::uint8_t> bytes() const { return {data, size}; }
};

// Reads the file at `path` with ordinary reads: a mapped file that is cut
// short while it is read would end the process with SIGBUS. Its memory
// grows with what has been read, never with what a size claims. A file that
// does not start with an MThd chunk header of 6 bytes or more (or as a RIFF
// MIDI file) is read no further than its first 14 bytes, all the reader
// looks at to refuse it. A folder is refused with the command that converts
// the MIDI files in it.
// Throws Error "cannot open PATH: reason" or "cannot read PATH: reason",
// also when a regular file changes size or time while it is read.
FileBytes read_file_bytes(const std::string& path);

// The same bytes in a vector.
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace tactrel
