// libFuzzer entry: the fuzzer's bytes as an archive a batch is given, read
// the way the batch reads one: listed by find_batch_files (every form
// libarchive is asked to read: zip, tar, and tar through gzip, bzip2 or
// xz; the form is told from the bytes, whatever the name), then each member
// read in order through one cursor, as the batch hands members out. The
// bounds are the batch's, made small so that a bomb costs little here: a
// member of at most 1 MB once decompressed, an archive of at most 1000
// entries. libarchive is C code reading outside input.
//
// Error, with a message of one non-empty line, is the one way a listing may
// fail; a member that cannot be read says why in one line and holds no
// bytes; no member holds more than the bound.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "batch/inputs.hpp"
#include "error.hpp"
#include "files/archive.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t max_bytes = std::uint64_t{1} << 20;
constexpr std::uint64_t max_members = 1000;

fs::path scratch_root() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("tactrel-fuzz-archive-" + std::to_string(::getpid()));
}

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void one_line(std::string_view what, std::string_view message) {
    if (message.empty() || message.find('\n') != std::string_view::npos) {
        fault(std::string(what) + " that is not one line: \"" + std::string(message) + "\"");
    }
}

// The archive's file: the same name each time, one of the names a batch
// lists as an archive.
const std::string& archive_path() {
    static const std::string path = [] {
        fs::create_directories(scratch_root());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_root(), ec);
        });
        return (scratch_root() / "corpus.tar.gz").string();
    }();
    return path;
}

void write_whole(const std::string& path, const std::uint8_t* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fault("cannot write " + path);
    for (std::size_t at = 0; at < size;) {
        ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0) fault("cannot write " + path);
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = archive_path();
    write_whole(path, data, size);
    tactrel::BatchFiles files;
    try {
        files = tactrel::find_batch_files({{path}}, "", max_bytes, max_members);
    } catch (const tactrel::Error& e) {
        // No MIDI member, or no archive at all: a clear refusal.
        one_line("an error message", e.what());
        return 0;
    }
    std::unique_ptr<tactrel::ArchiveCursor> cursor;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const tactrel::BatchFile f = files[i];
        if (!f.problem.empty()) {
            one_line("a problem", f.problem);
            continue;
        }
        if (f.archive != path || f.path.size() <= path.size()) fault("a member outside its archive: " + f.path);
        if (!cursor) cursor = std::make_unique<tactrel::ArchiveCursor>(path);
        tactrel::ArchiveMember m = cursor->read(f.member, f.member_index, f.path.substr(path.size() + 1), max_bytes);
        if (!m.failure.empty()) {
            one_line("a member's failure", m.failure);
            if (!m.bytes.empty()) fault("a member that failed holds bytes: " + f.path);
        }
        if (m.bytes.size() > max_bytes) fault("a member past the bound: " + f.path);
    }
    return 0;
}
