#pragma once

// What the batch and its workers tell each other through their pipes: the
// options a worker is given once, first; a job for a worker; a converted
// file's rows for the database and the report of a file back. Each message is a frame:
// its length in decimal, a line break, then its fields, each ended by a NUL
// byte (no path or message holds one); a job that carries its file's bytes
// (an archive's member, read by the batch) has them right after its frame,
// as many as it says. The pair of functions for each kind
// of message sits together, so that the two sides cannot disagree.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion.hpp"
#include "database/database.hpp"

namespace tactrel {

// What a worker is told once, before its first job: the batch's options
// that shape its work, and the settings of its files as the journal and the
// database record them (computed by the batch, once). A worker parses no
// command line of the batch.
struct WorkerOptions {
    std::string out;       // the output folder as the user named it, for messages; empty: none
    std::string database;  // the corpus database FILE; empty: none
    std::uint64_t max_file_bytes = 0;
    double timeout_seconds = 0;     // 0: none
    std::size_t max_memory_mb = 0;  // 0: no limit
    double wait_seconds = 0;
    bool picture = false;
    bool workbook = false;
    ConversionSettings settings;  // its paths and input name are each file's, not sent
    std::string settings_text;
};

std::string options_frame(const WorkerOptions& options);
std::optional<WorkerOptions> options_of(const std::vector<std::string>& fields);

// One file for a worker: its path, the table folder it goes to below the
// output folder, and the work folder its tables are written into first.
struct Job {
    std::string path;
    std::string tables;
    bool replace = false;  // a folder there may be swapped out: one this batch made
    std::string work_name;
    std::uint64_t work_dev = 0;
    std::uint64_t work_ino = 0;
    std::int64_t size = 0;  // the input as the batch found it, for its row in the database
    std::int64_t mtime_ns = 0;
    bool carried = false;  // its bytes follow the frame: the file is not read from `path`
    std::uint64_t carried_bytes = 0;
    std::string resolved{};  // the file's identity in the database (BatchFile::resolved)
};

// How a worker's file ended, as it reports it: converted; refused cleanly
// (an Error: a parse error, a bound); out of memory; or failed on what is
// no refusal of the file (another exception: a fault of the conversion).
enum class Outcome : std::uint8_t { converted, failed, out_of_memory, faulted };

struct WorkerReport {
    Outcome outcome = Outcome::failed;
    std::string message;  // one line; empty when converted
    std::size_t notes = 0;
    std::int64_t bars = 0;
    double seconds = 0;
    std::string text_encoding;
    std::int64_t micros = 0;  // the file's wall time in the worker
    bool retires = false;  // the worker takes no more files after this one (worker_retires)
    std::vector<std::string> figures;  // the piece's figures, as the summary gives them; none when it failed
};

// A converted file's rows for the batch's database writer, sent before its
// report: a frame of "rows", the `file` row's path, resolved path and
// values, and for each table its index, first row, rows, columns and
// bytes; the tables' bytes follow the frame, one table after the other.
std::string rows_frame(const FileRows& rows);
// The rows a frame announces, each table's bytes still empty and their
// sizes in `sizes`, table by table; `carried`: the bytes that follow the
// frame, all of them.
std::optional<FileRows> rows_of(const std::vector<std::string>& fields, std::vector<std::size_t>& sizes,
                                std::uint64_t& carried);
// Fills the tables `rows` announced, of `sizes`, from `bytes` (the carried
// bytes, all of them) and checks them as rows of a database of
// `table_count` tables: empty when they are whole typed rows of those
// tables, else what is wrong.
std::string fill_rows(FileRows& rows, const std::vector<std::size_t>& sizes, std::string_view bytes,
                      std::size_t table_count);

std::string job_frame(const Job& job);
std::optional<Job> job_of(const std::vector<std::string>& fields);

std::string report_frame(const WorkerReport& report);
std::optional<WorkerReport> report_of(const std::vector<std::string>& fields);

// Takes the first whole frame off the front of `buffer` into `fields`;
// false while it is not whole. Throws Error for a frame that is no frame.
bool take_frame(std::string& buffer, std::vector<std::string>& fields);

// A worker ends after a file that ran out of memory or faulted, so that
// nothing such a conversion left behind meets the next file, and after
// `files_a_worker` files. A clean refusal of a file (an Error, thrown where
// the fault is found, with the file's transaction abandoned) leaves nothing
// behind: the worker goes on, and a corpus of broken files costs no fresh
// worker a file. A crash or a timeout ends the worker anyway. The worker
// asks this, and says the answer in its report.
inline constexpr std::size_t files_a_worker = 256;
inline bool worker_retires(std::size_t files_done, Outcome last) {
    return last == Outcome::out_of_memory || last == Outcome::faulted || files_done >= files_a_worker;
}

}  // namespace tactrel
