#include "batch/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/out_folder.hpp"
#include "error.hpp"
#include "files/output_file.hpp"

namespace tactrel {
namespace {

// Whether the file `name` in the output folder holds `text` and nothing
// else, read a piece at a time; false when it is not there.
bool holds_in_folder(int out_fd, const char* name, std::string_view text) {
    int fd = ::openat(out_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1 << 16];
    std::size_t at = 0;
    bool same = true;
    for (ssize_t n; same && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        auto got = static_cast<std::size_t>(n);
        same = n > 0 && got <= text.size() - at && text.compare(at, got, std::string_view(buf, got)) == 0;
        at += n > 0 ? got : 0;
    }
    ::close(fd);
    return same && at == text.size();
}

}  // namespace

void FinishedRows::put(std::size_t file, std::string_view row, bool converted, bool with_settings) {
    if (blocks.empty() || blocks.back().size() + row.size() > std::max(block_size, blocks.back().capacity())) {
        blocks.emplace_back().reserve(std::max(block_size, row.size()));
    }
    std::string& b = blocks.back();
    of[file] = {static_cast<std::uint32_t>(blocks.size() - 1), static_cast<std::uint32_t>(b.size()),
                static_cast<std::uint32_t>(row.size()), true, converted, with_settings};
    b.append(row);
}

std::string_view FinishedRows::row(std::size_t file) const {
    const RowAt& w = of[file];
    return std::string_view(blocks[w.block]).substr(w.at, w.size);
}

Ledger::Ledger(const BatchOptions& options, std::string run_settings, std::size_t files, int out_folder_fd)
    : o(options), settings(std::move(run_settings)), out_fd(out_folder_fd) {
    finished.of.resize(files);
}

Ledger::~Ledger() {
    if (journal_fd >= 0) ::close(journal_fd);
}

void Ledger::open_journal(EarlierFolder earlier_folder) {
    earlier = earlier_folder;
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    journal_fd = ::openat(out_fd, journal_name, flags | O_CREAT | O_EXCL, 0666);
    made_journal = journal_fd >= 0;
    if (journal_fd < 0 && errno == EEXIST) journal_fd = ::openat(out_fd, journal_name, flags);
    if (journal_fd < 0) throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(journal_fd, &st) == 0 && st.st_size == 0) {
        std::string header = journal_header;
        if (int err = write_whole(journal_fd, header)) {
            throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(err));
        }
    }
}

void Ledger::remove_own_journal() {
    if (journal_fd < 0 || !made_journal) return;
    struct stat made {}, there {};
    if (::fstat(journal_fd, &made) == 0 && ::fstatat(out_fd, journal_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
        ::unlinkat(out_fd, journal_name, 0);
    }
    ::close(journal_fd);
    journal_fd = -1;
}

void Ledger::put_converted_before(std::size_t file, std::string_view text, bool with_settings) {
    finished.put(file, text, true, with_settings);
    ++done;
    ++skipped;
}

void Ledger::put_refused(std::size_t file, const BatchFile& f, SummaryRow row) {
    row.path = f.path;
    row.size = f.size;
    row.mtime_ns = f.mtime_ns;
    row.settings = settings;
    std::string text;
    if (!o.out.empty()) put_summary_row(text, row);
    finished.put(file, text, false, true);
    ++done;
    ++failed;
    say_failed(row);
    if (!f.summary_only) put_failure_in_database(row, f.resolved);
}

void Ledger::record(std::size_t file, const BatchFile& f, SummaryRow row, const std::string& table_folder,
                    const std::string& note) {
    row.path = f.path;
    row.tables = row.converted ? table_folder : "";
    if (row.converted) row.message = note;
    row.size = f.size;
    row.mtime_ns = f.mtime_ns;
    row.settings = settings;
    failed += !row.converted;
    ++done;
    if (!row.converted) {
        say_failed(row);
        put_failure_in_database(row, f.resolved);
    }
    std::string text;
    put_summary_row(text, row);
    // Without an output folder there is no summary: the row's text is not kept.
    finished.put(file, o.out.empty() ? std::string_view() : std::string_view(text), row.converted, true);
    if (journal_fd >= 0) {
        ++lines_journaled;
        append_journal(journal_line(text, settings));
    }
    summary_stale = true;
}

void Ledger::note_placement(const std::string& path, const std::string& table_folder) {
    if (!o.out.empty()) append_journal(journal_placement(path, table_folder));
}

void Ledger::append_journal(const std::string& line) {
    if (journal_fd < 0) return;
    if (int err = write_whole(journal_fd, line)) {
        std::fprintf(stderr, "\ntactrel: cannot write %s/%s: %s\n", one_line(o.out).c_str(), journal_name,
                     std::strerror(err));
        ::close(journal_fd);
        journal_fd = -1;
    }
}

// A failed file's one line on standard error, "tactrel: PATH: MESSAGE"
// as compilers and ripgrep give one, when its outcome is known (a
// message that starts with the path already names it once). The
// progress line, if shown, is cleared for it and drawn again below it.
void Ledger::say_failed(const SummaryRow& row) const {
    if (o.quiet) return;
    std::string_view message = row.message;
    if (message.starts_with(row.path + ": ")) message.remove_prefix(row.path.size() + 2);
    std::fprintf(stderr, "%stactrel: %s: %s\n", progress_shown ? "\r\x1b[K" : "", one_line(row.path).c_str(),
                 one_line(message).c_str());
}

// A failed file's row in the database, alone (it replaces any earlier
// rows of the file), through the database's one writer.
void Ledger::put_failure_in_database(const SummaryRow& row, const std::string& resolved) {
    if (writer) writer->put(file_rows(row, resolved));
}

std::string Ledger::summary() const {
    std::string text = summary_header;
    text.push_back('\n');
    std::size_t size = text.size();
    for (const FinishedRows::RowAt& w : finished.of) size += w.done ? w.size + 1 : 0;
    text.reserve(size);
    for (std::size_t i = 0; i < finished.of.size(); ++i) {
        if (!finished.of[i].done) continue;
        text.append(finished.row(i));
        text.push_back('\n');
    }
    return text;
}

// Writes the file `name` into the output folder through its handle.
void Ledger::write_in_folder(const char* name, const std::string& text) {
    std::string handle_path = "/proc/self/fd/" + std::to_string(out_fd);
    try {
        write_output_file(handle_path + "/" + name, text);
    } catch (const Error& e) {
        throw Error(shown_message(e.what(), handle_path, o.out));
    }
}

// The summary while the batch runs: no more often than keeps all that
// is written into it under three times its final size, the final write
// included; the journal has every finished file meanwhile.
void Ledger::write_summary_while_running() {
    if (o.out.empty()) return;
    std::string text = summary();
    double final_size = static_cast<double>(text.size()) * static_cast<double>(finished.of.size()) /
                        static_cast<double>(std::max<std::size_t>(done, 1));
    if (static_cast<double>(summary_bytes_written + text.size()) > 2 * final_size) return;
    write_in_folder("summary.csv", text);
    summary_bytes_written += text.size();
}

void Ledger::write_final_summary() {
    if (o.out.empty()) return;
    std::string text = summary();
    // The summary there is left as it is when it holds these rows.
    if (!earlier.summary || summary_bytes_written > 0 || !holds_in_folder(out_fd, "summary.csv", text)) {
        write_in_folder("summary.csv", text);
    }
    // A journal of this run alone is complete as it is: one that held an
    // earlier run's rows is made anew from the summary's rows, each once.
    if (!earlier.journal_rows || lines_journaled == 0) return;
    std::string journal = journal_header;
    for (std::size_t i = 0; i < finished.of.size(); ++i) {
        const FinishedRows::RowAt& w = finished.of[i];
        if (w.done && w.converted) journal += journal_line(finished.row(i), w.with_settings ? settings : "");
    }
    write_in_folder(journal_name, journal);
}

}  // namespace tactrel
