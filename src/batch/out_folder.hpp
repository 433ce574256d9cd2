#pragma once

// The batch's output folder and all it does inside it. Everything goes
// through one handle of the folder opened once: folders are made with
// mkdirat, opened with O_NOFOLLOW, renamed with renameat2, never resolved
// again by a path, so a symbolic link planted in the folder by anyone is
// never followed, for writing or for removal. The batch replaces or removes
// only what it made: a table folder holding nothing but the files a
// conversion writes, and its own work folders.

#include <sys/types.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tactrel {

// A folder or file by device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The output folder `out`, made when missing, opened and locked for this
// batch: a second batch into it stops at once. A folder holding anything is
// refused unless the batch resumes it or is forced. Returns its handle, and
// in `lock_fd` the descriptor that holds the lock; both are held until the
// process ends.
int open_output_folder(const std::string& out, bool resume, bool force, int& lock_fd);

// The files a conversion writes into a table folder: the eight tables, the
// picture and the workbook.
bool is_conversion_file(const std::string& name);

// What stands at a table folder's place below the output folder.
enum class Place {
    free,             // nothing: the folder can be made
    conversion_only,  // a folder of nothing but conversion files
    taken_folder,     // a folder with other things in it
    taken,            // a file, a link, anything else
    blocked,          // a folder on the way there is no folder (a link, a file)
};
Place place_of(int out_fd, const std::string& table_folder, FileId* id = nullptr);

// Whether a folder (not a link) stands at `tables`, reached without
// following a link.
bool is_folder_at(int out_fd, const std::string& table_folder);

// The same question for many table folders: each folder that holds them
// is read once (its entries and their kinds), the first time it is asked
// of, whatever the order of the questions.
struct FolderLookup {
    explicit FolderLookup(int out) : out_fd(out) {}
    int out_fd;
    // By folder below the output folder: the names of the folders in it;
    // none when it is no folder reached without a link.
    std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> folders;
};
bool is_folder_at(FolderLookup& lookup, const std::string& table_folder);

// A work folder the tables of one file are written into, at the top of the
// output folder, named ".tactrel-work-" and six random letters and digits,
// a name no table folder takes.
struct WorkFolder {
    std::string name;
    FileId id;
};
inline constexpr const char* work_prefix = ".tactrel-work-";
WorkFolder make_work_folder(int out_fd);

// Whether `name` (a path below the output folder) is a work folder's.
bool is_work_folder_name(const std::string& name);

// Whether `table_folder` is a path below the output folder of plain parts:
// not empty, not absolute, no empty part, no "." or "..".
bool is_plain_table_path(const std::string& table_folder);

// Opens the work folder `w` for writing; -1 when it is no longer the one
// that was made.
int open_work_folder(int out_fd, const WorkFolder& w);

// Removes the work folder `w`, and in it only the files a conversion
// writes and their temporary files; anything else keeps it there.
void remove_work_folder(int out_fd, const WorkFolder& w);

// Puts the complete work folder `w` (open as `work_fd`) at the place of
// `tables`, making the folders on the way. Where a folder is there
// already, and `replace` allows it, it is swapped out whole under its
// lock (waited for at most `wait_seconds`) and removed, so that the place
// never holds tables of two conversions; without RENAME_EXCHANGE it is moved
// aside first. Throws Error naming the folder as the user knows it
// (`out_shown`, the output folder's name, and `table_folder`); where a step
// of the swap fails after the old folder was moved aside and it cannot go
// back, the message says where it is.
void put_in_place(int out_fd, const WorkFolder& w, int work_fd, const std::string& table_folder, bool replace,
                  double wait_seconds, const std::string& out_shown);

// `message` with the handle path of a folder (/proc/self/fd/N, through
// which the program writes into it) replaced by the folder's name as the
// user knows it, `shown`.
std::string shown_message(std::string message, const std::string& handle_path, const std::string& shown);

}  // namespace tactrel
