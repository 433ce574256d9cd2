#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tactrel {

// Reads a whole file into memory. Throws Error with the system's reason when
// the file cannot be opened or read.
std::vector<std::uint8_t> read_file(const std::string& path);

// A whole file's bytes for one conversion: a regular file is mapped into
// memory (no copy, and no fresh memory to clear), anything else is read.
// Throws as read_file does.
class FileBytes {
public:
    explicit FileBytes(const std::string& path);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::vector<std::uint8_t> read_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace tactrel
