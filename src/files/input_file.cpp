#include "files/input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error.hpp"
#include "large_buffers.hpp"

namespace tactrel {

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw Error("cannot open " + path + ": " + std::strerror(errno));
    // One read of the whole file when its size is known (one byte more, to
    // see its end); doubling reads otherwise.
    struct stat st {};
    bool sized = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    std::size_t want = sized ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16;
    std::vector<std::uint8_t> bytes;
    reserve_large(bytes, want);
    bytes.resize(want);
    std::size_t len = 0;
    for (;;) {
        len += std::fread(bytes.data() + len, 1, bytes.size() - len, f);
        if (len < bytes.size()) break;
        // An endless input that is no MIDI file (a device, a pipe) is read no
        // further: its first bytes already fail the header check.
        if (std::memcmp(bytes.data(), "MThd", 4) != 0) break;
        bytes.resize(bytes.size() * 2);
    }
    bytes.resize(len);
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed) throw Error("cannot read " + path + ": " + std::strerror(err));
    return bytes;
}

FileBytes::FileBytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<const std::uint8_t*>(p);
            size_ = static_cast<std::size_t>(st.st_size);
            mapped_ = true;
        }
    }
    ::close(fd);
    if (!mapped_) {
        read_ = read_file(path);
        data_ = read_.data();
        size_ = read_.size();
    }
}

FileBytes::~FileBytes() {
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace tactrel
