#include "batch/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include "batch/corpus_database.hpp"
#include "error.hpp"

namespace tactrel {
namespace {

// The file `name` in the output folder, open for reading, never through a
// link; -1 (errno set) when it cannot be opened.
int open_in_folder(int out_fd, const char* name) { return ::openat(out_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

// What an earlier run left in the output folder: its summary and journal,
// read a block at a time; their rows' lines stay where they are.
EarlierFolder read_earlier_folder(const BatchOptions& o, int out_fd, Plan& plan, Ledger& ledger) {
    EarlierFolder found;
    if (!o.resume && !o.force) return found;
    EarlierRows& rows = plan.in_folder;
    struct stat st {};
    if (::fstatat(out_fd, "summary.csv", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        found.summary = true;
        std::string shown = o.out + "/summary.csv";
        int fd = open_in_folder(out_fd, "summary.csv");
        if (fd < 0 && o.resume) throw Error("cannot read " + shown + ": " + std::strerror(errno));
        rows.summary = ReadHandle(fd);
        // The rows converted before are read from it again at the end.
        if (fd >= 0) ledger.keep_earlier_summary(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        try {
            if (fd >= 0) {
                each_summary_row_in(
                    blocks_of_file(fd), shown,
                    [&](const SummaryRow& r, std::string_view line, std::uint64_t at) {
                        rows.put_line(rows.lines, r.path, line, at, false);
                    },
                    true);
            }
        } catch (const Error&) {
            if (o.resume) throw;
            // Another batch's summary tells which folders it made, when it is one.
            rows.lines.clear();
        }
    }
    // The journal knows the files finished after the summary was last
    // written, and the settings of each.
    if (int fd = open_in_folder(out_fd, journal_name); fd >= 0) {
        rows.journal = ReadHandle(fd);
        each_journal_row_in(
            blocks_of_file(fd),
            [&](const SummaryRow& r, std::string_view line, std::uint64_t at) {
                rows.put_line(rows.lines, r.path, line, at, true);
                found.journal_rows = true;
            },
            true,
            [&](const std::string& path, const std::string&, std::string_view line, std::uint64_t at) {
                rows.put_line(rows.placements, path, line, at, true);
                found.journal_rows = true;
            });
    }
    rows.index_lines();
    return found;
}

// What an earlier run put into the database, by resolved path.
void read_earlier_database(const BatchOptions& o, Plan& plan) {
    // A new database of a shard numbers its files in a range of its own.
    Database db = open_database(o.database, corpus_schema(), {.first_file_id = first_file_id_of_shard(o.shard, o.shards), .tables = {}});
    if (!o.resume) return;
    for (const FileRecord& f : file_records(db)) {
        SummaryRow r;
        r.path = unescaped_field(f.resolved_path);
        std::map<std::string, std::string> v;
        for (std::size_t c = 0; c < db.schema.file_columns.size() && c < f.values.size(); ++c) {
            v[db.schema.file_columns[c].name] = f.values[c];
        }
        r.converted = v["status"] == "converted";
        r.tables = unescaped_field(v["tables"]);
        std::from_chars(v["size"].data(), v["size"].data() + v["size"].size(), r.size);
        std::from_chars(v["mtime_ns"].data(), v["mtime_ns"].data() + v["mtime_ns"].size(), r.mtime_ns);
        r.settings = v["settings"];
        plan.in_database.put(r);
    }
}

// The earlier row that gives file `f` as converted, when one does, with
// the rows it is one of (whose settings its index names): the summary's or
// the journal's (by path) with --out, the database's (by resolved path)
// with --database; with both, the summary's row where the database holds
// the file converted from the same input with this run's settings.
std::optional<EarlierRow> converted_before(const BatchOptions& o, const Plan& plan, const BatchFile& f) {
    std::optional<EarlierRow> in_folder;
    if (!o.out.empty()) in_folder = plan.in_folder.find(f.path);
    if (o.database.empty()) return in_folder;
    std::optional<EarlierRow> there = plan.in_database.find(f.resolved);
    if (o.out.empty()) return there;
    bool both = in_folder && in_folder->converted && there && there->converted && there->size == f.size &&
                there->mtime_ns == f.mtime_ns && there->settings == plan.settings;
    return both ? in_folder : std::nullopt;
}

// Whether file `i` is converted already, by an earlier run, from the same
// input with this run's settings (or with none recorded); if so, it is
// finished in `ledger` with its earlier row.
bool keep_converted(const BatchOptions& o, const Plan& plan, std::optional<FolderLookup>& lookup, std::size_t i,
                    Ledger& ledger, NameSet& names) {
    const BatchFile& f = plan.files[i];
    std::optional<EarlierRow> r;
    if (o.resume) r = converted_before(o, plan, f);
    if (!r) return false;
    bool same = f.problem.empty() && r->converted && r->size == f.size && r->mtime_ns == f.mtime_ns &&
                (o.out.empty() || is_folder_at(*lookup, r->tables));
    if (!same) return false;
    // A file converted with other settings than this run's is converted
    // again; one of a batch that recorded none is not, unless this run
    // leaves tables out of the database (such a file has rows in all).
    const std::string& recorded = r->settings;
    if (recorded.empty() ? !o.database_tables.empty() : recorded != plan.settings) {
        ++ledger.other_settings;
        return false;
    }
    // Its row as this run writes it, from the line it was read from.
    std::string text;
    if (r->whole) put_summary_row(text, *r->whole);
    ledger.put_converted_before(i, text, !recorded.empty(), r->record, r->record_at, r->journal);
    names.insert(r->tables);
    return true;
}

}  // namespace

ReadHandle& ReadHandle::operator=(ReadHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReadHandle::~ReadHandle() {
    if (fd_ >= 0) ::close(fd_);
}

void EarlierRows::put(const SummaryRow& r) {
    Held e;
    e.converted = r.converted;
    e.size = r.size;
    e.mtime_ns = r.mtime_ns;
    e.tables = r.tables;
    // Rows mostly share the settings of the row before them.
    if (r.settings != settings[last]) {
        auto [known, added] = settings_index.try_emplace(r.settings, static_cast<std::uint32_t>(settings.size()));
        if (added) settings.push_back(r.settings);
        last = known->second;
    }
    e.settings = last;
    rows.insert_or_assign(r.path, std::move(e));
}

void EarlierRows::put_line(std::vector<Line>& to, const std::string& path, std::string_view record,
                           std::uint64_t at, bool in_journal) {
    if (record.size() > UINT32_MAX) return;
    auto order = static_cast<std::uint32_t>(lines.size() + placements.size());
    to.push_back({std::hash<std::string_view>{}(path), at, static_cast<std::uint32_t>(record.size()), order, in_journal});
}

void EarlierRows::index_lines() {
    for (std::vector<Line>* v : {&lines, &placements}) {
        std::sort(v->begin(), v->end(),
                  [](const Line& a, const Line& b) { return std::tie(a.hash, a.order) < std::tie(b.hash, b.order); });
        // Of the lines of one hash, the last one put stays.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < v->size(); ++i) {
            if (i + 1 < v->size() && (*v)[i + 1].hash == (*v)[i].hash) continue;
            (*v)[kept++] = (*v)[i];
        }
        v->resize(kept);
        v->shrink_to_fit();
    }
}

std::string EarlierRows::read_line(const Line& l) const {
    std::string text(l.size, '\0');
    int fd = l.journal ? journal.fd() : summary.fd();
    text.resize(read_at(fd, text.data(), text.size(), l.at));
    return text;
}

namespace {

const EarlierRows::Line* line_of(const std::vector<EarlierRows::Line>& lines, const std::string& path) {
    std::uint64_t hash = std::hash<std::string_view>{}(path);
    auto it = std::lower_bound(lines.begin(), lines.end(), hash,
                               [](const EarlierRows::Line& l, std::uint64_t h) { return l.hash < h; });
    return it != lines.end() && it->hash == hash ? &*it : nullptr;
}

}  // namespace

std::optional<EarlierRow> EarlierRows::find(const std::string& path) const {
    if (auto it = rows.find(path); it != rows.end()) {
        const Held& h = it->second;
        return EarlierRow{h.converted, h.size, h.mtime_ns, h.tables, settings[h.settings], "", 0, false, std::nullopt};
    }
    const Line* l = line_of(lines, path);
    if (!l) return std::nullopt;
    std::string record = read_line(*l);
    std::optional<SummaryRow> r = row_of_record(record, l->journal);
    if (!r || r->path != path) return std::nullopt;
    EarlierRow e{r->converted, r->size, r->mtime_ns, r->tables, r->settings, std::move(record), l->at, l->journal,
                 std::nullopt};
    e.whole = std::move(r);
    return e;
}

std::string EarlierRows::placed(const std::string& path) const {
    const Line* l = line_of(placements, path);
    if (!l) return "";
    std::string folder;
    each_journal_row(std::string(journal_header) + read_line(*l), [](SummaryRow&, std::string_view) {}, true,
                     [&](const std::string& placed_path, const std::string& placed_tables) {
                         if (placed_path == path) folder = placed_tables;
                     });
    return folder;
}

std::string Plan::recorded_tables(const BatchFile& f) const {
    std::optional<EarlierRow> row = in_folder.find(f.path);
    if (row && row->converted && !row->tables.empty()) return row->tables;
    if (std::string placed = in_folder.placed(f.path); !placed.empty()) return placed;
    std::optional<EarlierRow> there = in_database.find(f.resolved);
    return there && there->converted ? there->tables : "";
}

Plan make_plan(const BatchOptions& o, BatchFiles files, std::vector<FileId> input_folders, int out_fd,
               Ledger& ledger, NameSet& names) {
    Plan plan;
    plan.files = std::move(files);
    plan.input_folders = std::move(input_folders);
    plan.settings = ledger.settings;
    if (!o.out.empty()) ledger.open_journal(read_earlier_folder(o, out_fd, plan, ledger));
    if (!o.database.empty()) read_earlier_database(o, plan);
    std::optional<FolderLookup> lookup;
    if (!o.out.empty()) lookup.emplace(out_fd);
    names.reserve(plan.files.size() + plan.in_folder.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const BatchFile& f = plan.files[i];
        names.insert(f.tables);
        if (keep_converted(o, plan, lookup, i, ledger, names)) continue;
        if (!f.problem.empty()) {
            SummaryRow row;
            row.message = one_line(f.problem);
            ledger.put_refused(i, f, std::move(row));
        } else {
            plan.todo.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return plan;
}

}  // namespace tactrel
