#include "batch/out_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "conversion.hpp"
#include "error.hpp"
#include "files/output_file.hpp"

namespace tactrel {
namespace {

namespace fs = std::filesystem;

int open_folder(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The folder that holds the last part of `table_folder`, opened part by part
// below `out_fd` without following a link; the parts are made where missing
// when `make` says so. -1 with errno when a part is no folder or missing.
int open_parent(int out_fd, const std::string& table_folder, bool make, std::string& leaf) {
    int fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::size_t at = 0;
    for (std::size_t slash; (slash = table_folder.find('/', at)) != std::string::npos; at = slash + 1) {
        std::string part = table_folder.substr(at, slash - at);
        int next = open_folder(fd, part.c_str());
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
                int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            next = open_folder(fd, part.c_str());
        }
        int err = errno;
        ::close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
    }
    leaf = table_folder.substr(at);
    return fd;
}

// Calls `take` for each entry of the open folder `fd` but "." and "..",
// through a listing of its own (`fd` stays as it is), until `take` returns
// false. False when the folder cannot be listed.
template <class Take>
bool each_entry(int fd, Take take) {
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!take(*e)) break;
    }
    ::closedir(d);
    return true;
}

// Whether the open folder `fd` holds nothing but conversion files, each a
// regular file.
bool holds_conversion_files_only(int fd) {
    bool only = true;
    bool listed = each_entry(fd, [&](const dirent& e) {
        struct stat st {};
        only = is_conversion_file(e.d_name) && ::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(st.st_mode);
        return only;
    });
    return listed && only;
}

// A temporary file a table file is written through: NAME.tmp and 12 letters
// and digits, NAME a conversion file's.
bool is_conversion_temporary(const std::string& name) {
    std::size_t dot = name.rfind(".tmp");
    if (dot == std::string::npos || name.size() != dot + 4 + 12) return false;
    return is_conversion_file(name.substr(0, dot)) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot + 4), name.end(),
                       [](unsigned char c) { return std::isalnum(c); });
}

// Removes from the open folder `fd` the conversion files and their
// temporaries; true when nothing else is left in it.
bool remove_conversion_files(int fd) {
    std::vector<std::string> names;
    bool others = false;
    bool listed = each_entry(fd, [&](const dirent& e) {
        std::string name = e.d_name;
        if (is_conversion_file(name) || is_conversion_temporary(name)) {
            names.push_back(std::move(name));
        } else {
            others = true;
        }
        return true;
    });
    if (!listed) return false;
    for (const std::string& n : names) {
        if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) others = true;
    }
    return !others;
}

std::string random_letters(std::size_t n) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[16];
    if (::getrandom(r, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
        static std::uint64_t count = 0;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                          (++count * 0x9E3779B97F4A7C15ull);
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            r[i] = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(letters[r[i] % (sizeof letters - 1)]);
    return out;
}

bool flags_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// A rename that never replaces what is at `to`: RENAME_NOREPLACE, or where
// the file system has no flags for renameat2, a look first. Returns 0 or
// the reason (EEXIST: something is there).
int rename_noreplace(int from_fd, const std::string& from, int to_fd, const std::string& to) {
    if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (!flags_unsupported(err)) return err;
    struct stat st {};
    if (::fstatat(to_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_fd, from.c_str(), to_fd, to.c_str()) == 0 ? 0 : errno;
}

[[noreturn]] void cannot_put(const std::string& shown, const std::string& why) {
    throw Error("cannot put the tables into " + shown + ": " + why);
}

// The names of a folder swap as the user knows them: the output folder,
// and the table folder in it.
struct Shown {
    const std::string& out;
    std::string tables;
};

// A step of the swap failed for `why` after the folder that stood at the
// table folder's place (`what`) was moved aside to `aside`: it goes back.
// Where it cannot, the message says where it is now, so that nothing of
// the user's is left under a work folder's name without a word.
[[noreturn]] void roll_back(int out_fd, const std::string& aside, int parent_fd, const std::string& leaf,
                            const Shown& shown, const std::string& why, const char* what) {
    int err = rename_noreplace(out_fd, aside, parent_fd, leaf);
    if (err == 0) cannot_put(shown.tables, why);
    cannot_put(shown.tables, why + "; " + what + " is now in " + shown.out + "/" + aside +
                                 " (moving it back failed: " + std::strerror(err) + ")");
}

#ifdef TACTREL_FAULT_HOOKS
// Test builds only: at the place of a table folder named fault-race...,
// another run makes a folder of its own the moment the old one is moved
// aside, so that neither the new tables nor the old folder can go there.
void race_hook(int parent_fd, const std::string& leaf) {
    if (leaf.find("fault-race") != std::string::npos) ::mkdirat(parent_fd, leaf.c_str(), 0777);
}
#endif

// The old folder `old` at `leaf` in `parent_fd` swapped for the work folder:
// with one exchange, or where the file system has none, moved aside first.
// Afterwards the old folder is at `aside` in the output folder.
void swap_out(int out_fd, const WorkFolder& w, int parent_fd, const std::string& leaf, const FileId& old,
              std::string& aside, const Shown& shown) {
    if (::renameat2(out_fd, w.name.c_str(), parent_fd, leaf.c_str(), RENAME_EXCHANGE) == 0) {
        aside = w.name;
        return;
    }
    // Whatever the exchange's error: the same way round without it.
    aside = std::string(work_prefix) + random_letters(6);
    if (int err = rename_noreplace(parent_fd, leaf, out_fd, aside)) cannot_put(shown.tables, std::strerror(err));
#ifdef TACTREL_FAULT_HOOKS
    race_hook(parent_fd, leaf);
#endif
    struct stat st {};
    if (::fstatat(out_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(id_of(st) == old)) {
        // Another folder took the old one's place meanwhile: it goes back.
        roll_back(out_fd, aside, parent_fd, leaf, shown, "it changed while the tables were put in place",
                  "what stood there");
    }
    if (int err = rename_noreplace(out_fd, w.name, parent_fd, leaf)) {
        roll_back(out_fd, aside, parent_fd, leaf, shown, std::strerror(err), "its earlier tables' folder");
    }
}

// The output folder `out` opened, made first when it is missing (its
// parents too); never through a link at its own name.
int open_or_make_output_folder(const std::string& out) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(out.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec) throw Error("cannot create folder " + out + ": " + ec.message());
        fd = ::open(out.c_str(), flags);
    }
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
        // What stands there, for the message alone.
        struct stat st {};
        bool link = ::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (link) throw Error("the output folder " + out + " is a symbolic link: give the folder it leads to");
        if (err == ENOTDIR) throw Error("the output folder " + out + " is a file");
    }
    throw Error("cannot open the output folder " + out + ": " + std::strerror(err));
}

}  // namespace

int open_output_folder(const std::string& out, bool resume, bool force, int& lock_fd) {
    // 1. Opened once; everything below is asked of this handle, never of
    //    the name again, which anyone could have pointed elsewhere meanwhile.
    int fd = open_or_make_output_folder(out);
    Fd held(fd);
    // 2. Empty, or of a batch this run goes on with, or forced.
    bool empty = true;
    if (!each_entry(fd, [&](const dirent&) { return empty = false; })) {
        throw Error("cannot read the output folder " + out + ": " + std::strerror(errno));
    }
    if (!empty && !resume && !force) {
        struct stat st {};
        if (::fstatat(fd, "summary.csv", &st, AT_SYMLINK_NOFOLLOW) == 0) {
            throw Error("the output folder " + out +
                        " holds another batch (summary.csv): give --resume to go on with it, or --force to "
                        "convert into it anyway");
        }
        throw Error("the output folder " + out + " is not empty: give a new or empty folder, or --force");
    }
    // 3. The lock on a descriptor of its own, which workers do not keep:
    //    one left hanging after its batch ended does not hold the folder.
    lock_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        throw Error(errno == EWOULDBLOCK ? "another batch is converting into " + out
                                         : "cannot lock " + out + ": " + std::strerror(errno));
    }
    held.fd = -1;
    return fd;
}

bool is_conversion_file(const std::string& name) {
    if (name == "piano-roll.svg" || name == "tables.xlsx") return true;
    return std::any_of(tables.begin(), tables.end(), [&](const TableDescription& d) { return d.file == name; });
}

Place place_of(int out_fd, const std::string& table_folder, FileId* id) {
    std::string leaf;
    Fd parent(open_parent(out_fd, table_folder, false, leaf));
    if (parent.fd < 0) return errno == ENOENT ? Place::free : Place::blocked;
    struct stat st {};
    if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Place::free : Place::taken;
    }
    if (!S_ISDIR(st.st_mode)) return Place::taken;
    if (id) *id = id_of(st);
    Fd folder(open_folder(parent.fd, leaf.c_str()));
    if (folder.fd < 0) return Place::taken_folder;
    return holds_conversion_files_only(folder.fd) ? Place::conversion_only : Place::taken_folder;
}

bool is_folder_at(int out_fd, const std::string& table_folder) {
    std::string leaf;
    Fd parent(open_parent(out_fd, table_folder, false, leaf));
    struct stat st {};
    return parent.fd >= 0 && ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The names of the folders in the folder `parent` below the output folder;
// none when it is no folder reached without a link.
std::optional<std::unordered_set<std::string>> folders_in(int out_fd, const std::string& parent) {
    int fd = -1;
    if (parent.empty()) {
        fd = ::openat(out_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        std::string leaf;
        Fd in(open_parent(out_fd, parent + "/.", false, leaf));  // every part of `parent` opened
        if (in.fd >= 0) fd = open_folder(in.fd, ".");
    }
    if (fd < 0) return std::nullopt;
    Fd folder(fd);
    std::unordered_set<std::string> out;
    bool listed = each_entry(fd, [&](const dirent& e) {
        bool is_folder = e.d_type == DT_DIR;
        if (e.d_type == DT_UNKNOWN) {
            struct stat st {};
            is_folder = ::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder) out.insert(e.d_name);
        return true;
    });
    if (!listed) return std::nullopt;
    return out;
}

}  // namespace

bool is_folder_at(FolderLookup& lookup, const std::string& table_folder) {
    std::size_t slash = table_folder.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : table_folder.substr(0, slash);
    auto it = lookup.folders.find(parent);
    if (it == lookup.folders.end()) it = lookup.folders.emplace(parent, folders_in(lookup.out_fd, parent)).first;
    return it->second && it->second->count(table_folder.substr(slash == std::string::npos ? 0 : slash + 1)) > 0;
}

WorkFolder make_work_folder(int out_fd) {
    for (int tries = 0;; ++tries) {
        WorkFolder w;
        w.name = std::string(work_prefix) + random_letters(6);
        if (::mkdirat(out_fd, w.name.c_str(), 0777) != 0) {
            if (errno == EEXIST && tries < 100) continue;
            throw Error(std::string("cannot make a work folder in the output folder: ") + std::strerror(errno));
        }
        Fd fd(open_folder(out_fd, w.name.c_str()));
        struct stat st {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
            throw Error(std::string("cannot open a work folder in the output folder: ") + std::strerror(errno));
        }
        w.id = id_of(st);
        return w;
    }
}

bool is_work_folder_name(const std::string& name) {
    std::string_view prefix = work_prefix;
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c); });
}

bool is_plain_table_path(const std::string& table_folder) {
    std::string_view rest = table_folder;
    for (;;) {
        std::string_view part = rest.substr(0, rest.find('/'));
        if (part.empty() || part == "." || part == "..") return false;
        if (part.size() == rest.size()) return true;
        rest.remove_prefix(part.size() + 1);
    }
}

int open_work_folder(int out_fd, const WorkFolder& w) {
    int fd = open_folder(out_fd, w.name.c_str());
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !(id_of(st) == w.id)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void remove_work_folder(int out_fd, const WorkFolder& w) {
    Fd fd(open_folder(out_fd, w.name.c_str()));
    if (fd.fd < 0) return;
    if (remove_conversion_files(fd.fd)) ::unlinkat(out_fd, w.name.c_str(), AT_REMOVEDIR);
}

void put_in_place(int out_fd, const WorkFolder& w, int work_fd, const std::string& table_folder, bool replace,
                  double wait_seconds, const std::string& out_shown) {
    (void)work_fd;
    const std::string shown = out_shown + "/" + table_folder;
    std::string leaf;
    Fd parent(open_parent(out_fd, table_folder, true, leaf));
    if (parent.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) cannot_put(shown, "a folder on the way is a symbolic link or a file");
        cannot_put(shown, std::strerror(errno));
    }
    int err = rename_noreplace(out_fd, w.name, parent.fd, leaf);
    if (err == 0) return;
    if (err != EEXIST) cannot_put(shown, std::strerror(err));
    std::string taken = "something this batch did not make is there";
    if (!replace) cannot_put(shown, taken);
    // 1. The old folder, locked as a single run locks its data folder: no
    //    run writes into it while it is swapped out.
    Fd old(open_folder(parent.fd, leaf.c_str()));
    struct stat st {};
    if (old.fd < 0 || ::fstat(old.fd, &st) != 0) cannot_put(shown, taken);
    int lock = lock_folder(old.fd, wait_seconds, nullptr);
    if (lock == EWOULDBLOCK) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", wait_seconds);
        cannot_put(shown, std::string("another run holds it (waited ") + waited + " s; --wait)");
    }
    if (lock != 0) cannot_put(shown, std::strerror(lock));
    if (!holds_conversion_files_only(old.fd)) cannot_put(shown, taken);
    // 2. Swapped out whole, then its files removed.
    std::string aside;
    swap_out(out_fd, w, parent.fd, leaf, id_of(st), aside, Shown{out_shown, shown});
    if (remove_conversion_files(old.fd)) {
        struct stat now {};
        if (::fstatat(out_fd, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && id_of(now) == id_of(st)) {
            ::unlinkat(out_fd, aside.c_str(), AT_REMOVEDIR);
        }
    }
}

std::string shown_message(std::string message, const std::string& handle_path, const std::string& shown) {
    for (std::size_t at; (at = message.find(handle_path)) != std::string::npos;) message.replace(at, handle_path.size(), shown);
    return message;
}

}  // namespace tactrel
