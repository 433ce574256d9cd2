/*
 * Builds and parses the length-prefixed frames that the batch and its workers exchange. Each kind
 * of message has a frame builder and a parser that checks the field count, the tag or fixed words,
 * and every number, and returns nullopt on any mismatch. take_frame cuts one whole frame at a time
 * off the front of a receive buffer. A rows message arrives in two steps: rows_of reads the
 * announced table sizes and their total, the caller gathers that many following bytes, and
 * fill_rows slices and checks them.
 */
#include "batch/worker_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "error.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

// Each field gets a trailing NUL, and the payload's byte count leads, so {"a","bc"} becomes
// "5\na\0bc\0".
std::string frame_of(const std::vector<std::string>& fields) {
    std::string payload;
    for (const std::string& f : fields) {
        payload += f;
        payload.push_back('\0');
    }
    return std::to_string(payload.size()) + "\n" + payload;
}

template <typename T>
bool number(const std::string& s, T& v) {
    // The whole text must be consumed and must not be empty, so "12x" and "" both fail while "12"
    // succeeds.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::string int_text(std::int64_t v) {
    std::string s;
    put_int(s, v);
    return s;
}

std::string yes_no(bool v) { return v ? "yes" : "no"; }
// v ends up true only for "yes"; any word but "yes" or "no" fails, with v left false.
bool take_yes_no(const std::string& s, bool& v) {
    v = s == "yes";
    return v || s == "no";
}

std::string double_text(double v) {
    std::string s;
    put_double(s, v);
    return s;
}

// Indexed by Outcome's underlying value, so this order must match the enum's: converted, failed,
// out_of_memory, faulted.
constexpr const char* outcome_names[] = {"converted", "failed", "out of memory", "faulted"};

}  // namespace

std::string options_frame(const WorkerOptions& o) {
    const ConversionSettings& c = o.settings;
    return frame_of({"options", o.out, o.database, std::to_string(o.max_file_bytes), double_text(o.timeout_seconds),
                     std::to_string(o.max_memory_mb), double_text(o.wait_seconds), yes_no(o.picture),
                     yes_no(o.workbook), yes_no(c.full_note_columns), yes_no(c.bom), yes_no(c.header_names),
                     c.text_encoding ? c.text_encoding->name : "", yes_no(c.text_encoding && c.text_encoding->fallback),
                     o.settings_text});
}

std::optional<WorkerOptions> options_of(const std::vector<std::string>& f) {
    WorkerOptions o;
    ConversionSettings& c = o.settings;
    // Fifteen fields, in the order options_frame writes them.
    if (f.size() != 15 || f[0] != "options") return std::nullopt;
    if (!number(f[3], o.max_file_bytes) || !number(f[4], o.timeout_seconds) || !number(f[5], o.max_memory_mb) ||
        !number(f[6], o.wait_seconds)) {
        return std::nullopt;
    }
    bool fallback = false;
    if (!take_yes_no(f[7], o.picture) || !take_yes_no(f[8], o.workbook) || !take_yes_no(f[9], c.full_note_columns) ||
        !take_yes_no(f[10], c.bom) || !take_yes_no(f[11], c.header_names) || !take_yes_no(f[13], fallback)) {
        return std::nullopt;
    }
    // An empty encoding name means no encoding was set, and the fallback flag read for it is then
    // dropped.
    if (!f[12].empty()) c.text_encoding = TextEncoding{f[12], fallback};
    o.out = f[1];
    o.database = f[2];
    o.settings_text = f[14];
    return o;
}

std::string rows_frame(const FileRows& rows) {
    std::vector<std::string> fields = {"rows", rows.path, rows.resolved_path, std::to_string(rows.values.size())};
    fields.insert(fields.end(), rows.values.begin(), rows.values.end());
    fields.push_back(std::to_string(rows.tables.size()));
    for (const TableRows& t : rows.tables) {
        // Five numbers per table, which is what rows_of's 5 * table_count expects.
        for (std::size_t v : {t.table, t.rows.first_row, t.rows.rows, t.rows.columns, t.rows.bytes.size()}) {
            fields.push_back(std::to_string(v));
        }
    }
    return frame_of(fields);
}

std::optional<FileRows> rows_of(const std::vector<std::string>& f, std::vector<std::size_t>& sizes,
                                std::uint64_t& carried) {
    FileRows rows;
    sizes.clear();
    std::size_t values = 0, table_count = 0;
    // Checking size >= 5 first keeps f.size() - 5 from wrapping, and values <= f.size() - 5 keeps
    // f[4 + values] in range.
    if (f.size() < 5 || f[0] != "rows" || !number(f[3], values) || values > f.size() - 5) return std::nullopt;
    // Bounding table_count by f.size() keeps 5 * table_count from overflowing. For example, 2
    // values and 1 table need exactly 5 + 2 + 5 = 12 fields.
    if (!number(f[4 + values], table_count) || table_count > f.size() || f.size() != 5 + values + 5 * table_count) return std::nullopt;
    rows.path = f[1];
    rows.resolved_path = f[2];
    rows.values.assign(f.begin() + 4, f.begin() + 4 + static_cast<std::ptrdiff_t>(values));
    // carried totals every table's byte count, so the caller knows how many bytes to collect
    // before calling fill_rows.
    carried = 0;
    for (std::size_t k = 0, at = 5 + values; k < table_count; ++k, at += 5) {
        TableRows t;
        std::size_t bytes = 0;
        if (!number(f[at], t.table) || !number(f[at + 1], t.rows.first_row) || !number(f[at + 2], t.rows.rows) ||
            !number(f[at + 3], t.rows.columns) || !number(f[at + 4], bytes)) {
            return std::nullopt;
        }
        sizes.push_back(bytes);
        carried += bytes;
        rows.tables.push_back(std::move(t));
    }
    return rows;
}

std::string fill_rows(FileRows& rows, const std::vector<std::size_t>& sizes, std::string_view bytes,
                      std::size_t table_count) {
    std::size_t at = 0;
    if (sizes.size() != rows.tables.size()) return "the rows' sizes are not their tables'";
    for (std::size_t k = 0; k < rows.tables.size(); ++k) {
        TableRows& t = rows.tables[k];
        std::size_t n = sizes[k];
        // Written as a comparison with the remaining bytes, because at + n could overflow. at
        // never exceeds bytes.size(), since each step adds at most what remains.
        if (n > bytes.size() - at) return "the rows are cut short";
        t.rows.bytes.assign(bytes.substr(at, n));
        at += n;
        std::string where = "table " + std::to_string(t.table);
        if (t.table >= table_count) return "the rows name " + where + " of " + std::to_string(table_count);
        // The widest row's cells are among the bytes: a table claims no more
        // columns than its bytes could hold (padding cells in the database
        // are made for as many).
        if (t.rows.columns > std::max<std::size_t>(n, 4096)) return "the rows of " + where + " claim too many columns";
        std::string fault = typed_rows_fault(t.rows.bytes, t.rows.rows, t.rows.columns);
        if (!fault.empty()) return "the rows of " + where + ": " + fault;
    }
    // Every carried byte must belong to some table.
    if (at != bytes.size()) return "more bytes follow the rows than they say";
    return "";
}

std::string job_frame(const Job& job) {
    // Ten fields, matching job_of's count and positions.
    return frame_of({job.path, job.tables, job.replace ? "replace" : "new", job.work_name,
                     std::to_string(job.work_dev), std::to_string(job.work_ino), int_text(job.size),
                     int_text(job.mtime_ns), job.carried ? std::to_string(job.carried_bytes) : "-", job.resolved});
}

std::optional<Job> job_of(const std::vector<std::string>& f) {
    Job job;
    if (f.size() != 10 || (f[2] != "replace" && f[2] != "new")) return std::nullopt;
    // "-" marks a job without carried bytes; any other value must parse as the byte count.
    job.carried = f[8] != "-";
    if (job.carried && !number(f[8], job.carried_bytes)) return std::nullopt;
    if (!number(f[4], job.work_dev) || !number(f[5], job.work_ino)) return std::nullopt;
    if (!number(f[6], job.size) || !number(f[7], job.mtime_ns)) return std::nullopt;
    job.path = f[0];
    job.tables = f[1];
    job.replace = f[2] == "replace";
    job.work_name = f[3];
    job.resolved = f[9];
    return job;
}

std::string report_frame(const WorkerReport& r) {
    std::string seconds;
    put_double(seconds, r.seconds);
    // The first eight fields are fixed, in the positions report_of reads; the figures follow from
    // field 8 on.
    std::vector<std::string> fields = {outcome_names[static_cast<int>(r.outcome)], r.message,
                                       int_text(static_cast<std::int64_t>(r.notes)), int_text(r.bars), seconds,
                                       r.text_encoding, int_text(r.micros), r.retires ? "retires" : "goes on"};
    fields.insert(fields.end(), r.figures.begin(), r.figures.end());
    return frame_of(fields);
}

std::optional<WorkerReport> report_of(const std::vector<std::string>& f) {
    WorkerReport r;
    if (f.size() < 8 || (f[7] != "retires" && f[7] != "goes on")) return std::nullopt;
    bool known = false;
    // Matches the name to an index into outcome_names; an unknown name leaves known false and the
    // report is refused.
    for (int k = 0; k < static_cast<int>(std::size(outcome_names)); ++k) {
        if (f[0] == outcome_names[k]) {
            r.outcome = static_cast<Outcome>(k);
            known = true;
        }
    }
    if (!known || !number(f[2], r.notes) || !number(f[3], r.bars) || !number(f[6], r.micros)) return std::nullopt;
    if (!number(f[4], r.seconds)) return std::nullopt;
    r.message = f[1];
    r.text_encoding = f[5];
    r.retires = f[7] == "retires";
    // Whatever follows field 7 is the figures, possibly none.
    r.figures.assign(f.begin() + 8, f.end());
    return r;
}

bool take_frame(std::string& buffer, std::vector<std::string>& fields) {
    std::size_t nl = buffer.find('\n');
    if (nl == std::string::npos) {
        // Without a newline, a buffer longer than the 20 digits a size_t can need cannot be a
        // length prefix still arriving.
        if (buffer.size() > 20) throw Error("a worker's message has no length");
        return false;
    }
    std::size_t length = 0;
    if (!number(buffer.substr(0, nl), length)) throw Error("a worker's message has no length");
    // Too few bytes yet: the buffer is left untouched, for a later call with more input. The
    // subtraction cannot wrap, since nl < buffer.size().
    if (buffer.size() - nl - 1 < length) return false;
    fields.clear();
    std::size_t at = nl + 1, end = nl + 1 + length;
    while (at < end) {
        std::size_t zero = buffer.find('\0', at);
        // Every field must end with a NUL inside the declared length, so a payload whose last byte
        // is not NUL throws.
        if (zero == std::string::npos || zero >= end) throw Error("a worker's message is cut short");
        fields.push_back(buffer.substr(at, zero - at));
        at = zero + 1;
    }
    // Only the frame is removed; any bytes after it, such as carried table bytes, stay at the
    // front of the buffer.
    buffer.erase(0, end);
    return true;
}

}  // namespace tactrel
