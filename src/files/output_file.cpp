#include "files/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "error.hpp"

namespace tactrel {
namespace {

// The named temporary files of this process, for the signal handler below.
// One table is written at a time; a named temporary beyond the slots would
// only lose its removal on a signal.
struct NamedTemporary {
    int dir_fd = -1;  // -1 marks a free slot
    char name[NAME_MAX + 1] = {};
};
NamedTemporary named_temporaries[8];

std::string seconds_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t cleanup_set() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : cleanup_signals) sigaddset(&s, sig);
    return s;
}

// Holds SIGINT, SIGTERM and SIGHUP back while a temporary file's name and
// the slots above disagree, and while a finished file is put in its place,
// so that no signal leaves a name behind. A signal that came meanwhile acts
// when the object goes.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t s = cleanup_set();
        ::sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Removes the named temporaries, then lets the signal end the process by
// its default action, as if nothing had caught it: the signal is held while
// the handler runs and acts as soon as it returns.
void remove_temporaries_and_end(int sig) {
    for (const NamedTemporary& t : named_temporaries) {
        if (t.dir_fd >= 0) ::unlinkat(t.dir_fd, t.name, 0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void install_cleanup_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : cleanup_signals) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        // A run started with the signal ignored (nohup) goes on ignoring
        // it; a program that handles the signal itself (the batch, which
        // stops cleanly on it) keeps its handler.
        if (old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_temporaries_and_end;
        sa.sa_mask = cleanup_set();
        ::sigaction(sig, &sa, nullptr);
    }
}

// Caller holds the signals.
void remember(int dir_fd, const std::string& name) {
    for (NamedTemporary& t : named_temporaries) {
        if (t.dir_fd < 0 && name.size() < sizeof t.name) {
            std::memcpy(t.name, name.c_str(), name.size() + 1);
            t.dir_fd = dir_fd;
            return;
        }
    }
}

// Caller holds the signals.
void forget(int dir_fd) {
    for (NamedTemporary& t : named_temporaries) {
        if (t.dir_fd == dir_fd) t.dir_fd = -1;
    }
}

// A fresh name beside `name`: NAME.tmp and 12 random letters and digits. Its
// creation never goes through an existing name, so a guessed name costs a
// planter nothing but us another try.
std::string fresh_name(const std::string& name) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[12];
    if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        static std::uint64_t count = 0;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                          (++count * 0x9E3779B97F4A7C15ull);
        for (unsigned char& b : r) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string out = name + ".tmp";
    for (unsigned char b : r) out.push_back(letters[b % (sizeof letters - 1)]);
    return out;
}

// Gives the unnamed file `fd` the name `temp` in the folder: through
// AT_EMPTY_PATH where the kernel allows it this process, else through
// /proc/self/fd. Returns 0 or the reason.
int link_unnamed(int fd, int dir_fd, const std::string& temp) {
    if (::linkat(fd, "", dir_fd, temp.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// The data folder a single run locks, as the run names it; empty: none.
std::string locked_path;
double lock_wait_seconds = 0;
void (*lock_waiting)(const std::string& folder) = nullptr;
bool holding_lock = false;
bool lock_given_up = false;  // the wait for it ran out: the folder is another run's
dev_t locked_dev = 0;
ino_t locked_ino = 0;

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Locks the data folder that `dir_fd` was opened as, for the rest of the
// process, unless this process holds it already. Another run may have put a
// new folder in its place while this one waited: then the folder is opened
// again by its name and locked anew, so that the lock is always on the folder
// the name leads to. Returns 0 or the reason.
int hold_data_folder_lock(int& dir_fd, const std::string& folder) {
    for (int tries = 0; tries < 100; ++tries) {
        struct stat st {};
        if (::fstat(dir_fd, &st) != 0) return errno;
        if (holding_lock) {
            // The folder the lock is on, or one that is not the data folder any more.
            return st.st_dev == locked_dev && st.st_ino == locked_ino ? 0 : ESTALE;
        }
        // flock() needs a file opened for reading; it is never closed, so the
        // lock goes with the process.
        int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        int err = lock_folder(fd, lock_wait_seconds, [&] {
            if (lock_waiting) lock_waiting(folder);
        });
        if (err != 0) {
            ::close(fd);
            lock_given_up = err == EWOULDBLOCK;
            return err;
        }
        struct stat now {};
        if (::stat(folder.c_str(), &now) == 0 && same_folder(now, st)) {
            holding_lock = true;
            locked_dev = st.st_dev;
            locked_ino = st.st_ino;
            return 0;
        }
        ::close(fd);
        int again = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (again < 0) return errno;
        ::close(dir_fd);
        dir_fd = again;
    }
    return ESTALE;
}

// The reason a lock was not had, for the message of the file that needed it.
std::string lock_failure(const std::string& folder, int err) {
    if (err == EWOULDBLOCK) {
        return "another run holds the folder " + folder + " (waited " + seconds_text(lock_wait_seconds) +
               " s; --wait)";
    }
    if (err == ESTALE) return "the folder " + folder + " was replaced by another run";
    return std::strerror(err);
}

constexpr int name_tries = 100;

// Closes the temporary file and removes its name, if it has one.
void discard(OutputFile& f) {
    if (f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
    }
    if (!f.temp_name.empty()) {
        SignalsHeld held;
        ::unlinkat(f.dir_fd, f.temp_name.c_str(), 0);
        forget(f.dir_fd);
        f.temp_name.clear();
    }
}

[[noreturn]] void fail(OutputFile& f, int err) {
    discard(f);
    if (f.dir_fd >= 0) ::close(f.dir_fd);
    f.dir_fd = -1;
    throw Error("cannot write " + f.path + ": " + std::strerror(err));
}

}  // namespace

OutputFile::OutputFile(std::string target, bool named_temporary) : path(std::move(target)) {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) fail(*this, errno);
    if (!locked_path.empty() && folder == locked_path) {
        if (int err = hold_data_folder_lock(dir_fd, folder)) {
            std::string why = lock_failure(folder, err);
            discard(*this);
            ::close(dir_fd);
            dir_fd = -1;
            throw Error("cannot write " + path + ": " + why);
        }
    }

    if (!named_temporary) {
        fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) return;
        // Only a file system without unnamed files (EISDIR: a kernel before
        // them) falls back to a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR) fail(*this, errno);
    }

    SignalsHeld held;
    install_cleanup_handlers();
    for (int tries = 1;; ++tries) {
        std::string temp = fresh_name(name);
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_name = std::move(temp);
            remember(dir_fd, temp_name);
            return;
        }
        if (errno != EEXIST || tries == name_tries) fail(*this, errno);
    }
}

OutputFile::~OutputFile() {
    discard(*this);
    if (dir_fd >= 0) ::close(dir_fd);
}

int write_whole(int fd, std::string_view text, std::optional<std::uint64_t> at) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = at ? ::pwrite(fd, p, left, static_cast<off_t>(*at)) : ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // No write of a regular file or a pipe takes nothing without an error.
        if (n == 0) return EIO;
        p += n;
        if (at) *at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

void OutputFile::write(std::string_view text) {
    if (int err = write_whole(fd, text)) fail(*this, err);
}

void OutputFile::write_at(std::string_view text, std::uint64_t offset) {
    if (int err = write_whole(fd, text, offset)) fail(*this, err);
}

std::uint64_t OutputFile::position() {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) fail(*this, errno);
    return static_cast<std::uint64_t>(at);
}

void OutputFile::set_position(std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) fail(*this, errno);
}

void OutputFile::commit() {
    SignalsHeld held;
    // 1. An unnamed file gets a fresh name first: a link cannot replace the
    //    target.
    for (int tries = 1; temp_name.empty(); ++tries) {
        std::string temp = fresh_name(name);
        int err = link_unnamed(fd, dir_fd, temp);
        if (err == 0) {
            temp_name = std::move(temp);
        } else if (err != EEXIST || tries == name_tries) {
            fail(*this, err);
        }
    }
    // 2. Closed, which can report a failed write.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(*this, errno);
    // 3. Renamed over the target, a link standing there included (the link,
    //    not what it points to, is replaced).
    if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) fail(*this, errno);
    forget(dir_fd);
    temp_name.clear();
}

void lock_data_folder(const std::string& folder, double wait_seconds, void (*waiting)(const std::string& folder)) {
    locked_path = folder;
    lock_wait_seconds = wait_seconds;
    lock_waiting = waiting;
}

int lock_folder(int fd, double wait_seconds, const std::function<void()>& waiting) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    if (waiting) waiting();
    // Polled, not blocked in flock(): the wait has an end, and no signal is
    // needed to reach it.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = 1000000;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        double waited = static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (waited >= wait_seconds) return EWOULDBLOCK;
        double left = wait_seconds - waited;
        long ns = std::min<long>(pause_ns, static_cast<long>(left * 1e9) + 1);
        timespec pause{ns / 1000000000, ns % 1000000000};
        ::nanosleep(&pause, nullptr);
        pause_ns = std::min<long>(pause_ns * 2, 100000000);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return errno;
    }
}

std::vector<std::string> remove_output_files(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    // A folder another run held all along holds none of this run's tables.
    if (lock_given_up && folder == locked_path) return kept;
    int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return kept;  // no folder, no tables in it
        for (const std::string& n : names) kept.push_back(n + " (" + std::strerror(errno) + ")");
        return kept;
    }
    int lock_err = !locked_path.empty() && folder == locked_path ? hold_data_folder_lock(dir_fd, folder) : 0;
    for (const std::string& n : names) {
        if (lock_err != 0) {
            kept.push_back(n + " (" + lock_failure(folder, lock_err) + ")");
        } else if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            kept.push_back(n + " (" + std::strerror(errno) + ")");
        }
    }
    ::close(dir_fd);
    return kept;
}

namespace {

// `path` absolute, the symbolic links of its existing part resolved, "."
// and ".." gone, no trailing slash.
std::filesystem::path resolved_path(const std::string& path, std::error_code& ec) {
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

bool same_id(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    bool a_is = ::stat(a.c_str(), &sa) == 0, b_is = ::stat(b.c_str(), &sb) == 0;
    if (a_is && b_is) return same_id(sa, sb);
    if (a_is || b_is) return false;
    std::error_code ea, eb;
    std::filesystem::path ra = resolved_path(a, ea), rb = resolved_path(b, eb);
    return !ea && !eb && ra == rb;
}

bool is_inside_folder(const std::string& path, const std::string& folder) {
    std::error_code ec;
    std::filesystem::path up = resolved_path(path, ec).parent_path();
    if (ec) return false;
    struct stat f {};
    if (::stat(folder.c_str(), &f) == 0) {
        for (;; up = up.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) == 0 && same_id(st, f)) return true;
            if (up == up.parent_path()) return false;
        }
    }
    std::filesystem::path in = resolved_path(folder, ec);
    if (ec) return false;
    return std::mismatch(in.begin(), in.end(), up.begin(), up.end()).first == in.end();
}

void write_output_file(const std::string& path, std::string_view text) {
    OutputFile file(path);
    file.write(text);
    file.commit();
}

}  // namespace tactrel
