#include "batch/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include "batch/corpus_database.hpp"
#include "error.hpp"

namespace tactrel {
namespace {

// The whole of the file `name` in the output folder, never through a link;
// none when it is not there.
std::optional<std::string> read_in_folder(int out_fd, const char* name) {
    int fd = ::openat(out_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The text of an earlier run's summary and journal, while the files are
// planned: the earlier rows' records point into it.
struct EarlierText {
    std::string summary;
    std::string journal;
};

// What an earlier run left in the output folder: its summary and journal.
EarlierFolder read_earlier_folder(const BatchOptions& o, int out_fd, Plan& plan, EarlierText& text) {
    EarlierFolder found;
    if (!o.resume && !o.force) return found;
    struct stat st {};
    if (::fstatat(out_fd, "summary.csv", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        found.summary = true;
        std::string shown = o.out + "/summary.csv";
        std::optional<std::string> summary = read_in_folder(out_fd, "summary.csv");
        if (!summary && o.resume) throw Error("cannot read " + shown + ": " + std::strerror(errno));
        if (summary) text.summary = std::move(*summary);
        try {
            each_summary_row(
                text.summary, shown, [&](const SummaryRow& r, std::string_view line) { plan.in_folder.put(r, line); },
                true);
        } catch (const Error&) {
            if (o.resume) throw;
            // Another batch's summary tells which folders it made, when it is one.
            plan.in_folder = EarlierRows{};
        }
    }
    // The journal knows the files finished after the summary was last
    // written, and the settings of each.
    if (std::optional<std::string> journal = read_in_folder(out_fd, journal_name)) {
        text.journal = std::move(*journal);
        each_journal_row(
            text.journal,
            [&](const SummaryRow& r, std::string_view line) {
                plan.in_folder.put(r, line, true);
                found.journal_rows = true;
            },
            true,
            [&](std::string path, std::string tables) {
                plan.placed.insert_or_assign(std::move(path), std::move(tables));
                found.journal_rows = true;
            });
    }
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
struct EarlierMatch {
    const EarlierRow* row = nullptr;
    const EarlierRows* rows = nullptr;
};
EarlierMatch converted_before(const BatchOptions& o, const Plan& plan, const BatchFile& f) {
    const EarlierRow* in_folder = o.out.empty() ? nullptr : plan.in_folder.find(f.path);
    if (o.database.empty()) return {in_folder, &plan.in_folder};
    const EarlierRow* there = plan.in_database.find(f.resolved);
    if (o.out.empty()) return {there, &plan.in_database};
    bool both = in_folder && in_folder->converted && there && there->converted && there->size == f.size &&
                there->mtime_ns == f.mtime_ns && plan.in_database.settings[there->settings] == plan.settings;
    return {both ? in_folder : nullptr, &plan.in_folder};
}

// Whether file `i` is converted already, by an earlier run, from the same
// input with this run's settings (or with none recorded); if so, it is
// finished in `ledger` with its earlier row.
bool keep_converted(const BatchOptions& o, const Plan& plan, std::optional<FolderLookup>& lookup, std::size_t i,
                    Ledger& ledger, NameSet& names) {
    const BatchFile& f = plan.files[i];
    EarlierMatch match = o.resume ? converted_before(o, plan, f) : EarlierMatch{};
    const EarlierRow* r = match.row;
    if (!r) return false;
    bool same = f.problem.empty() && r->converted && r->size == f.size && r->mtime_ns == f.mtime_ns &&
                (o.out.empty() || is_folder_at(*lookup, r->tables));
    if (!same) return false;
    // A file converted with other settings than this run's is converted
    // again; one of a batch that recorded none is not, unless this run
    // leaves tables out of the database (such a file has rows in all).
    const std::string& recorded = match.rows->settings[r->settings];
    if (recorded.empty() ? !o.database_tables.empty() : recorded != plan.settings) {
        ++ledger.other_settings;
        return false;
    }
    // Its row as this run writes it, from the line it was read from.
    std::string text;
    if (std::optional<SummaryRow> whole = row_of_record(r->record, r->journal)) put_summary_row(text, *whole);
    ledger.put_converted_before(i, text, !recorded.empty());
    names.insert(r->tables);
    return true;
}

}  // namespace

void EarlierRows::put(const SummaryRow& r, std::string_view record, bool journal) {
    EarlierRow e;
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
    e.record = record;
    e.journal = journal;
    rows.insert_or_assign(r.path, std::move(e));
}

const EarlierRow* EarlierRows::find(const std::string& path) const {
    auto it = rows.find(path);
    return it == rows.end() ? nullptr : &it->second;
}

std::string Plan::recorded_tables(const BatchFile& f) const {
    const EarlierRow* row = in_folder.find(f.path);
    if (row && row->converted && !row->tables.empty()) return row->tables;
    if (auto it = placed.find(f.path); it != placed.end()) return it->second;
    const EarlierRow* there = in_database.find(f.resolved);
    return there && there->converted ? there->tables : "";
}

Plan make_plan(const BatchOptions& o, BatchFiles files, std::vector<FileId> input_folders, int out_fd,
               Ledger& ledger, NameSet& names) {
    Plan plan;
    plan.files = std::move(files);
    plan.input_folders = std::move(input_folders);
    plan.settings = ledger.settings;
    EarlierText text;
    if (!o.out.empty()) ledger.open_journal(read_earlier_folder(o, out_fd, plan, text));
    if (!o.database.empty()) read_earlier_database(o, plan);
    std::optional<FolderLookup> lookup;
    if (!o.out.empty()) lookup.emplace(out_fd);
    names.reserve(plan.files.size() + plan.in_folder.rows.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const BatchFile& f = plan.files[i];
        names.insert(f.tables);
        if (keep_converted(o, plan, lookup, i, ledger, names)) continue;
        if (!f.problem.empty()) {
            SummaryRow row;
            row.message = one_line(f.problem);
            ledger.put_refused(i, f, std::move(row));
        } else {
            plan.todo.push_back(i);
        }
    }
    // The lines of the earlier rows are read.
    for (auto& [path, row] : plan.in_folder.rows) row.record = {};
    return plan;
}

}  // namespace tactrel
