#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tactrel {

// A table file being written. The text goes to a temporary file in the
// target's folder that no other process can aim at: an unnamed one
// (O_TMPFILE) where the file system has them, which vanishes with the
// process however it ends; else one made under a fresh random name, never
// through a name or link that is already there, and removed on SIGINT,
// SIGTERM and SIGHUP before the signal ends the process as it would have.
// commit() puts the whole file in the target's place with one rename.
// Destroyed uncommitted (a failure while the table is built), it removes the
// temporary file, and the old file, or none, stays. Throws Error
// "cannot write PATH: reason".
struct OutputFile {
    std::string path;       // the target, as given
    std::string name;       // its name in its folder
    int dir_fd = -1;        // its folder
    int fd = -1;            // the temporary file; -1 once committed or given up
    std::string temp_name;  // the temporary file's name in the folder; empty while it has none

    // `named_temporary` skips the unnamed file, as a file system without
    // O_TMPFILE does.
    explicit OutputFile(std::string path, bool named_temporary = false);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text);
    // Writes `text` at `offset` from the file's start, leaving the file's
    // position where it is: pieces of a file written side by side, each at
    // its own place once the sizes before it are known.
    void write_at(std::string_view text, std::uint64_t offset);
    // Where write() writes next, and the same moved to `offset`.
    std::uint64_t position();
    void set_position(std::uint64_t offset);
    void commit();
};

// From this call on, the first file opened in the folder `folder` (as the
// run names it, the data folder of a single run) takes an exclusive flock()
// on the folder itself and keeps it until the process ends, so that two runs
// over one folder, single runs and batches alike, write their tables one
// after the other, never mixed, and no lock file is left in the folder. No
// other folder is locked: a picture or a workbook is written whole and
// renamed into place. When another process holds the lock, `waiting` is
// called with the folder, and the open waits for it at most `wait_seconds`,
// then fails "cannot write PATH: another run holds the folder FOLDER".
void lock_data_folder(const std::string& folder, double wait_seconds, void (*waiting)(const std::string& folder));

// Takes an exclusive flock() on the open folder `fd`, waiting for another
// holder at most `wait_seconds` (0: not at all); `waiting` is called once
// when the wait begins. Returns 0, EWOULDBLOCK when the wait ran out, or the
// reason flock() failed.
int lock_folder(int fd, double wait_seconds, const std::function<void()>& waiting);

// Removes the files `names` from `folder`, under the folder's lock as the
// tables are written; a folder that is not there is left so. Returns the
// names that could not be removed, each followed by its reason
// ("note.csv (Permission denied)").
std::vector<std::string> remove_output_files(const std::string& folder, const std::vector<std::string>& names);

// Writes all of `text` to `fd`, write after write (a write may take only
// part of it): at the file's position, or from offset `at` on, leaving the
// position as it is. Returns 0, or the error of the write that failed:
// after a short write, the next one says why (ENOSPC on a full disk).
int write_whole(int fd, std::string_view text, std::optional<std::uint64_t> at = std::nullopt);

// Whether paths `a` and `b` name one file: by device and inode where both
// exist, by their resolved paths (symbolic links of the folders on the way
// resolved, "." and ".." gone) where neither does; never when only one does.
bool same_file(const std::string& a, const std::string& b);

// Whether `path` lies inside the folder `folder`, at any depth: a folder
// above it is `folder` by device and inode where `folder` exists, else by
// its resolved path.
bool is_inside_folder(const std::string& path, const std::string& folder);

// Writes `text` to `path` through an OutputFile.
void write_output_file(const std::string& path, std::string_view text);

}  // namespace tactrel
