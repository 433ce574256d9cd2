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

// The finished rows read back from where they are, in the order asked for:
// mostly the order they were written in, so that one read of a window of
// the file serves many rows.
class RowReader {
public:
    RowReader(const FinishedRows& rows, int journal_fd, int summary_fd)
        : rows_(rows), journal_fd_(journal_fd), summary_fd_(summary_fd) {}

    std::string_view row(const FinishedRows::RowAt& w) {
        if (w.source == FinishedRows::Source::memory) return std::string_view(rows_.memory).substr(w.at, w.size);
        if (w.source != source_ || w.at < window_at_ || w.at + w.size > window_at_ + window_.size()) {
            fill(w);
        }
        return std::string_view(window_).substr(w.at - window_at_, w.size);
    }

private:
    static constexpr std::size_t window_size = std::size_t{1} << 18;
    void fill(const FinishedRows::RowAt& w) {
        int fd = w.source == FinishedRows::Source::journal ? journal_fd_ : summary_fd_;
        window_.resize(std::max<std::size_t>(window_size, w.size));
        std::size_t got = read_at(fd, window_.data(), window_.size(), w.at);
        window_.resize(got);
        source_ = w.source;
        window_at_ = w.at;
        if (got < w.size) throw Error(std::string("cannot read back the rows of the batch: ") + std::strerror(errno));
    }
    const FinishedRows& rows_;
    int journal_fd_, summary_fd_;
    std::string window_;
    FinishedRows::Source source_ = FinishedRows::Source::memory;
    std::uint64_t window_at_ = 0;
};

// Pieces of a text gathered and handed on about 64 KiB at a time.
class PieceBuffer {
public:
    explicit PieceBuffer(const std::function<void(std::string_view)>& put) : put_(put) {}
    void add(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= (std::size_t{1} << 16)) flush();
    }
    void flush() {
        if (!buffer_.empty()) put_(buffer_);
        buffer_.clear();
    }

private:
    const std::function<void(std::string_view)>& put_;
    std::string buffer_;
};

// Whether the file `name` in the output folder holds what `pieces` give
// and nothing else, read a piece at a time; false when it is not there.
bool holds_in_folder(int out_fd, const char* name, const std::function<void(const std::function<void(std::string_view)>&)>& pieces) {
    int fd = ::openat(out_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string there;
    bool same = true;
    pieces([&](std::string_view piece) {
        there.resize(piece.size());
        std::size_t got = 0;
        while (same && got < piece.size()) {
            ssize_t n = ::read(fd, there.data() + got, piece.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        same = same && got == piece.size() && there == piece;
    });
    char extra = 0;
    ssize_t n;
    while ((n = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return same && n == 0;
}

}  // namespace

void FinishedRows::put(std::size_t file, RowAt where) {
    where.done = true;
    of[file] = where;
    row_bytes += where.size + 1;
}

void FinishedRows::put_in_memory(std::size_t file, std::string_view row, bool converted, bool with_settings) {
    put(file, {memory.size(), static_cast<std::uint32_t>(row.size()), Source::memory, true, converted, with_settings});
    memory.append(row);
}

Ledger::Ledger(const BatchOptions& options, std::string run_settings, std::size_t files, int out_folder_fd)
    : o(options), settings(std::move(run_settings)), out_fd(out_folder_fd) {
    finished.of.resize(files);
}

Ledger::~Ledger() {
    if (journal_fd >= 0) ::close(journal_fd);
    if (earlier_summary_fd >= 0) ::close(earlier_summary_fd);
}

void Ledger::keep_earlier_summary(int fd) {
    if (earlier_summary_fd >= 0) ::close(earlier_summary_fd);
    earlier_summary_fd = fd;
}

void Ledger::open_journal(EarlierFolder earlier_folder) {
    earlier = earlier_folder;
    // Read and write: the rows appended are read back for the summary.
    constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    journal_fd = ::openat(out_fd, journal_name, flags | O_CREAT | O_EXCL, 0666);
    made_journal = journal_fd >= 0;
    if (journal_fd < 0 && errno == EEXIST) journal_fd = ::openat(out_fd, journal_name, flags);
    if (journal_fd < 0) throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(journal_fd, &st) != 0) throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(errno));
    journal_size = static_cast<std::uint64_t>(st.st_size);
    if (journal_size == 0) {
        std::string header = journal_header;
        if (int err = write_whole(journal_fd, header)) {
            throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(err));
        }
        journal_size = header.size();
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

void Ledger::put_converted_before(std::size_t file, std::string_view text, bool with_settings,
                                  std::string_view record, std::uint64_t at, bool journal) {
    // The row is read from its line again where the line starts with it: a
    // summary's line ends there, a journal's goes on with its settings.
    std::string_view after = record.substr(std::min(text.size(), record.size()));
    bool whole_line = journal ? after.starts_with(',') : after.empty() || after[0] == '\n' || after[0] == '\r';
    int fd = journal ? journal_fd : earlier_summary_fd;
    if (record.starts_with(text) && whole_line && fd >= 0 && text.size() <= UINT32_MAX) {
        auto source = journal ? FinishedRows::Source::journal : FinishedRows::Source::earlier_summary;
        finished.put(file, {at, static_cast<std::uint32_t>(text.size()), source, true, true, with_settings});
    } else {
        finished.put_in_memory(file, text, true, with_settings);
    }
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
    finished.put_in_memory(file, text, false, true);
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
    // Without an output folder there is no summary: the row's text is not
    // kept. Else it is read back from its line in the journal.
    std::uint64_t at = journal_size;
    if (journal_fd >= 0) {
        ++lines_journaled;
        append_journal(journal_line(text, settings));
    }
    if (journal_fd >= 0 && text.size() <= UINT32_MAX) {
        finished.put(file, {at, static_cast<std::uint32_t>(text.size()), FinishedRows::Source::journal, true,
                            row.converted, true});
    } else {
        finished.put_in_memory(file, o.out.empty() ? std::string_view() : std::string_view(text), row.converted, true);
    }
    summary_stale = true;
}

void Ledger::note_placement(const std::string& path, const std::string& table_folder) {
    if (!o.out.empty()) append_journal(journal_placement(path, table_folder));
}

void Ledger::append_journal(const std::string& line) {
    if (journal_fd < 0) return;
    int err = write_whole(journal_fd, line);
    journal_size += line.size();
    if (err) {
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

std::size_t Ledger::summary_size() const { return std::string_view(summary_header).size() + 1 + finished.row_bytes; }

// The summary: its header, then the finished rows in input order.
void Ledger::summary_pieces(const std::function<void(std::string_view)>& put) const {
    RowReader rows(finished, journal_fd, earlier_summary_fd);
    PieceBuffer out(put);
    out.add(summary_header);
    out.add("\n");
    for (const FinishedRows::RowAt& w : finished.of) {
        if (!w.done) continue;
        out.add(rows.row(w));
        out.add("\n");
    }
    out.flush();
}

// A journal made anew: its header, then the converted rows in input order,
// each with the settings it was converted with.
void Ledger::journal_pieces(const std::function<void(std::string_view)>& put) const {
    RowReader rows(finished, journal_fd, earlier_summary_fd);
    PieceBuffer out(put);
    out.add(journal_header);
    for (const FinishedRows::RowAt& w : finished.of) {
        if (w.done && w.converted) out.add(journal_line(rows.row(w), w.with_settings ? settings : ""));
    }
    out.flush();
}

// Writes the file `name` into the output folder through its handle, whole
// and renamed into place.
void Ledger::write_in_folder(const char* name, const Pieces& pieces) {
    std::string handle_path = "/proc/self/fd/" + std::to_string(out_fd);
    try {
        OutputFile file(handle_path + "/" + name);
        pieces([&](std::string_view piece) { file.write(piece); });
        file.commit();
    } catch (const Error& e) {
        throw Error(shown_message(e.what(), handle_path, o.out));
    }
}

// The summary while the batch runs: no more often than keeps all that
// is written into it under three times its final size, the final write
// included; the journal has every finished file meanwhile.
void Ledger::write_summary_while_running() {
    if (o.out.empty()) return;
    // The final size, the rows so far being what the rest will be like.
    std::size_t size = summary_size();
    double final_size = static_cast<double>(size - finished.row_bytes) +
                        static_cast<double>(finished.row_bytes) * static_cast<double>(finished.of.size()) /
                            static_cast<double>(std::max<std::size_t>(done, 1));
    if (static_cast<double>(summary_bytes_written + size) > 2 * final_size) return;
    write_in_folder("summary.csv", [&](const auto& put) { summary_pieces(put); });
    summary_bytes_written += size;
}

void Ledger::write_final_summary() {
    if (o.out.empty()) return;
    auto summary = [&](const std::function<void(std::string_view)>& put) { summary_pieces(put); };
    // The summary there is left as it is when it holds these rows.
    if (!earlier.summary || summary_bytes_written > 0 || !holds_in_folder(out_fd, "summary.csv", summary)) {
        write_in_folder("summary.csv", summary);
    }
    // A journal of this run alone is complete as it is: one that held an
    // earlier run's rows is made anew from the summary's rows, each once.
    if (!earlier.journal_rows || lines_journaled == 0) return;
    write_in_folder(journal_name, [&](const auto& put) { journal_pieces(put); });
}

}  // namespace tactrel
