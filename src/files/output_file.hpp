#pragma once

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
    void commit();
};

// From this call on, the first table file opened in a folder takes an
// exclusive flock() on the folder itself and keeps it until the process
// ends, so that two runs over one folder write their tables one run after
// the other, never mixed, and no lock file is left in the folder. When
// another process holds the lock, `waiting` is called with the folder as the
// path names it, and the open waits until the lock is free.
void lock_table_folders(void (*waiting)(const std::string& folder));

// Removes the files `names` from `folder`, under the folder's lock as the
// tables are written; a folder that is not there is left so. Returns the
// names that could not be removed, each followed by its reason
// ("note.csv (Permission denied)").
std::vector<std::string> remove_output_files(const std::string& folder, const std::vector<std::string>& names);

// Writes `text` to `path` through an OutputFile.
void write_output_file(const std::string& path, std::string_view text);

}  // namespace tactrel
