#pragma once

// The files of a batch: found from the command line's inputs, put in input
// order, given each its own table folder, and split into shards.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "batch/out_folder.hpp"
#include "files/archive.hpp"

namespace tactrel {

// One input of the command line: a MIDI file, a folder searched for them,
// or a list of paths (one a line; "-" is standard input).
struct InputSource {
    std::string path;
    bool is_list = false;
};

// One file of the batch.
struct BatchFile {
    std::string path;      // as the input named it
    std::string resolved;  // its identity: resolved_path(path), or for a member the resolved archive and its plain name
    std::string relative;  // its path below its input, from which its table folder and shard follow
    std::string tables;    // its table folder below the output folder; empty for a file that is not converted
    std::string problem;   // why it cannot be converted (a broken symbolic link, ...); empty: none
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
    FileId id;                  // the file itself, for a file named twice
    // A member of an archive: the archive's path, the member's name as the
    // archive stores it (`path` is ARCHIVE/member, the name made plain: no
    // "./", no root, no leading ".."), and its index among the archive's
    // entries. Its size is the member's, its time the archive's. `archive`
    // empty: a file of its own.
    // A hard link's `member` and `member_index` are its target's.
    std::string archive;
    std::string member;
    std::uint64_t member_index = 0;
    // A problem row whose path is another file's too (an archive's earlier
    // copy of a member a later one replaces): it goes into the summary, not
    // into the database, whose row of that path is the later copy's.
    bool summary_only = false;
};

// Why an archive's member is not read, where its header tells.
enum class MemberProblem : std::uint8_t { none, replaced, symbolic_link, device, fifo, other };

// The files of a batch in input order, each held in 64 bytes beside its
// path (a batch may hold a million files, and its list should cost little
// more than their names): a file of a folder or a list by its path, the
// part of it that is its relative path, its resolved folder (shared by
// the files of one folder) and its state; a member of an archive by its
// name as the archive stores it. A file that fits neither shape (a
// problem row, a hard link in an archive) is held whole. files[i] gives
// each whole.
class BatchFiles {
public:
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    BatchFile operator[](std::size_t i) const;
    void push_back(BatchFile f);
    // Member `stored` (its name as the archive stores it) of the archive
    // that add_archive gave `archive` for, the entry `index` of it.
    std::uint32_t add_archive(const BatchFile& archive);
    void add_member(std::uint32_t archive, std::string_view stored, std::uint64_t index, std::int64_t size,
                    MemberProblem problem);
    void set_tables(std::size_t i, const std::string& tables);
    // Keeps the files for which `keep` holds, in their order.
    void keep_if(const std::function<bool(const BatchFile&)>& keep);
    // Puts the files from `first` on in the order of their relative paths.
    void sort_from(std::size_t first);
    // The files, by index, in the order of their identities (device, inode;
    // the index where those are the same).
    std::vector<std::uint32_t> by_identity() const;
    // The path of file `i`, without making the whole file.
    std::string_view path(std::size_t i) const;
    // Leaves out the files `drop` names, by index, in place.
    void drop(const std::vector<bool>& drop);
    // Makes the list anew in one pass: each file of it, by its index, goes
    // to `each`, which puts it back by calling `keep` (or leaves it out, or
    // adds others in its place), while the list is empty but for what
    // `each` has put into it.
    using Rebuild = std::function<void(std::size_t, const BatchFile&, const std::function<void()>& keep)>;
    void rebuild(const Rebuild& each);

private:
    enum class Kind : std::uint8_t { whole, member, plain };
    struct Archive {
        std::string path, relative, resolved;
        std::int64_t mtime_ns = 0;
    };
    struct Entry {
        std::uint64_t name_at = 0;  // a member's stored name, or a plain file's path, in name_blocks_
        std::uint64_t member_index = 0;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
        FileId id;                  // a plain file's
        std::uint32_t name_size = 0;
        std::uint32_t at = 0;  // in whole_ for a file held whole, in archives_ for a member, in folders_ for a plain file
        std::uint16_t relative_size = 0;  // a plain file's relative path: the last bytes of its path
        Kind kind = Kind::whole;
        MemberProblem problem = MemberProblem::none;
        bool own_tables = false;  // its table folder is the one its relative path asks for
    };
    static_assert(sizeof(Entry) <= 64, "a file is held in 64 bytes beside its name");
    BatchFile file_of(const Entry& e) const;
    std::string_view name_of(const Entry& e) const;
    std::string_view relative_of(const Entry& e) const;
    std::uint64_t put_name(std::string_view name);
    bool put_plain(const BatchFile& f);
    // A deque: the list grows without a copy of itself beside it.
    std::deque<Entry> entries_;
    std::vector<BatchFile> whole_;
    std::vector<Archive> archives_;
    std::vector<std::string> folders_;      // the resolved folders of plain files
    std::vector<std::string> name_blocks_;  // the names, in blocks that never move once made
    std::unordered_map<std::uint64_t, std::string> other_tables_;  // the table folders not their own, by name_at
};

// Names held as their 64-bit FNV-1a hashes, 8 bytes a name instead of the
// name: a name wrongly held for taken (odds of one in 2^64 a pair) costs a
// file the next free NAME~N, never a clash.
class NameSet {
public:
    NameSet() = default;
    NameSet(std::initializer_list<std::string_view> names);
    bool insert(std::string_view name);  // false: held already
    bool contains(std::string_view name) const;
    // Room for `n` names without growing: 16 bytes a name.
    void reserve(std::size_t n);

private:
    // Open addressing, linear probing, at most half full; a hash of 0 is
    // held as 1, 0 marking a free slot.
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
    std::size_t slot_of(std::uint64_t hash) const;
};

// The files of `sources` in input order: each source in command-line order,
// a folder's files sorted by their path below it, a list's in its order; a
// file named twice comes once, where it came first. Folders are searched
// recursively for .mid, .midi, .kar, .rmi and .smf in any case (and those
// compressed, song.mid.gz), and for archives (.zip, .tar, .tar.gz, ...),
// without following symbolic links to folders. An archive, named or found,
// stands for its MIDI members in archive order, below its own relative path;
// one that cannot be read to its end is a problem row of its own after the
// members it gave; `max_bytes` bounds a member, decompressed, and
// `max_members` the entries an archive is listed to. A member named twice
// is read where it comes last, as `tar x` extracts it, and each earlier
// copy is a problem row of its own; so is a member that is a symbolic
// link, a device or a FIFO, while a hard link is read as its target. Table
// folders are not yet assigned. Throws Error for an input that is missing,
// a folder or a named archive without MIDI files, a list that cannot be
// read, and an output folder `out` inside an input folder.
BatchFiles find_batch_files(const std::vector<InputSource>& sources, const std::string& out, std::uint64_t max_bytes,
                            std::uint64_t max_members = default_max_members);

// A file's identity, the same however it is named: the path with the
// symbolic links of its folders resolved and "." and ".." gone (the real
// path of its folder, then its own name). A link as the file itself is the
// file as named: it is the folder's entry the user gave. Where the folder
// cannot be resolved (it is gone), the path made absolute and plain.
std::string resolved_path(const std::string& path);

// The table folder a relative path asks for: the path with its extension
// dropped, or kept where the name would be "." or "..".
std::string table_folder_of(const std::string& relative);

// NAME~N, its last part cut where it would pass NAME_MAX bytes.
std::string numbered_name(const std::string& name, int n);

// Gives each file its table folder: its relative path with the extension
// dropped. Where that is taken (by an earlier file, by the folder of other
// files' tables, or by summary.csv) the file gets NAME~2, NAME~3, ... the
// first that is free. The names depend only on the whole list, so every
// shard of a batch gives a file the same folder.
void assign_table_folders(BatchFiles& files);

// Where a file's tables go in the output folder, decided as its turn comes.
struct TablePlace {
    std::string tables;    // empty: nowhere (a folder on the way is no folder, or no name is free)
    bool replace = false;  // what is there is swapped out: a folder of conversion files given to this file
};

// The first of `wanted`, `wanted`~2, `wanted`~3, ... where nothing stands
// (`place` says what does), or where a folder of nothing but conversion
// files stands that `recorded` (the table folder an earlier summary gives
// the file; empty: none) names. Names other files of the batch have in
// `names` are skipped, and so are work folders' names.
TablePlace choose_table_place(const std::string& wanted, const std::string& recorded, const NameSet& names,
                              const std::function<Place(const std::string&)>& place);

// The shard, from 0 to `shards` - 1, of a relative path: its FNV-1a 64-bit
// hash modulo `shards`, the same on every machine.
std::uint64_t shard_of(const std::string& relative, std::uint64_t shards);

}  // namespace tactrel
