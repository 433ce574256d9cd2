#include "files/input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "error.hpp"

namespace tactrel {
namespace {

// "MThd", the header length and its 6 bytes: all of a file the reader needs
// to tell whether it is a Standard MIDI File at all.
constexpr std::size_t header_bytes = 14;
constexpr std::size_t first_capacity = std::size_t{1} << 16;
constexpr std::size_t huge_page = std::size_t{2} << 20;

struct ClosesFd {
    int fd;
    ~ClosesFd() { ::close(fd); }
};

bool starts_as_midi(const FileBytes& f) {
    // A RIFF MIDI file holds one in its data chunk.
    if (f.size >= 12 && std::memcmp(f.data, "RIFF", 4) == 0 && std::memcmp(f.data + 8, "RMID", 4) == 0) return true;
    if (f.size < 8 || std::memcmp(f.data, "MThd", 4) != 0) return false;
    const std::uint8_t* p = f.data + 4;
    std::uint32_t header_len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    return header_len >= 6;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Gives the bytes `capacity` bytes of room: a mapping of their own, whole
// huge pages from one on and advised for them (the first touch of 4 KiB
// pages is most of the cost of reading a big file), grown by moving its
// pages, not copying them. False when the system has no room.
bool grow_to(FileBytes& f, std::size_t capacity) {
    if (capacity >= huge_page) capacity = (capacity + huge_page - 1) / huge_page * huge_page;
    void* p = f.data ? ::mremap(f.data, f.capacity, capacity, MREMAP_MAYMOVE)
                     : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (capacity >= huge_page) ::madvise(p, capacity, MADV_HUGEPAGE);
    f.data = static_cast<std::uint8_t*>(p);
    f.capacity = capacity;
    return true;
}

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
    return *this;
}

FileBytes::~FileBytes() {
    if (data) ::munmap(data, capacity);
}

FileBytes read_file_bytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
    ClosesFd closes{fd};
    auto fail = [&](const std::string& reason) { throw Error("cannot read " + path + ": " + reason); };

    struct stat before {};
    bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    if (!regular && S_ISDIR(before.st_mode)) {
        throw Error(path + " is a folder; to convert every MIDI file in it: tactrel batch " + path + " --out DIR");
    }
    // One byte beyond the size a regular file gives, to see its end: a cap
    // on the growth below, never a reservation. Some file systems give 0.
    std::size_t expected = regular && before.st_size > 0 ? static_cast<std::size_t>(before.st_size) + 1 : 0;

    FileBytes f;
    auto grow = [&] {
        std::size_t next = f.capacity == 0 ? first_capacity : 2 * f.capacity;
        if (f.capacity > static_cast<std::size_t>(-1) / 2) next = static_cast<std::size_t>(-1);
        if (expected > f.capacity && expected < next) next = expected;
        if (!grow_to(f, next)) fail("out of memory after " + std::to_string(f.size) + " bytes");
    };

    // 1. The header, then the rest, in memory that doubles as it fills.
    std::size_t want = header_bytes;
    for (;;) {
        if (f.size == f.capacity) grow();
        ssize_t n = ::read(fd, f.data + f.size, std::min(want, f.capacity) - f.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        if (n == 0) break;
        f.size += static_cast<std::size_t>(n);
        if (f.size == header_bytes && want == header_bytes) {
            // 2. A file that is no MIDI file, whatever its size, is refused
            //    by the reader on these bytes.
            if (!starts_as_midi(f)) return f;
            want = static_cast<std::size_t>(-1);
        }
    }

    // 3. A regular file read while another process wrote it holds bytes of
    //    no one moment; its size or time tells.
    struct stat after {};
    if (regular && (::fstat(fd, &after) != 0 || !same_file_state(before, after) ||
                    (before.st_size > 0 && f.size != static_cast<std::size_t>(before.st_size)))) {
        fail("the file changed while it was read");
    }
    return f;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    FileBytes f = read_file_bytes(path);
    return std::vector<std::uint8_t>(f.data, f.data + f.size);
}

}  // namespace tactrel
