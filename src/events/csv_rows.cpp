#include "events/csv_rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace tactrel {
namespace {

bool ends_field(const char* p, const char* end) { return p == end || *p == ',' || *p == '\n' || *p == '\r'; }

// The quoted field at `p` (past its opening quote), up to the end of the
// field; `p` ends there.
std::string_view quoted_field(const char*& p, const char* end, CsvRecord& record) {
    const char* b = p;
    // A doubled double quote stands for one; a single one ends the quoted part.
    while (p < end && !(*p == '"' && !(p + 1 < end && p[1] == '"'))) p += *p == '"' ? 2 : 1;
    const char* e = std::min(p, end);
    if (p < end) ++p;
    if (std::find(b, e, '"') == e && ends_field(p, end)) return {b, static_cast<std::size_t>(e - b)};
    // Doubled quotes, or text after the closing quote: the field's text is built.
    std::string& s = record.new_scratch();
    for (const char* q = b; q < e; ++q) {
        s.push_back(*q);
        if (*q == '"') ++q;
    }
    while (!ends_field(p, end)) s.push_back(*p++);
    return s;
}

constexpr std::size_t buffer_size = std::size_t{1} << 16;

}  // namespace

std::string& CsvRecord::new_scratch() {
    if (used == scratch.size()) scratch.emplace_back();
    std::string& s = scratch[used++];
    s.clear();
    return s;
}

bool next_csv_record(std::string_view text, std::size_t& at, CsvRecord& record) {
    if (at >= text.size()) return false;
    const char* p = text.data() + at;
    const char* end = text.data() + text.size();
    record.fields.clear();
    record.starts.clear();
    for (;;) {
        record.starts.push_back(p);
        if (p < end && *p == '"') {
            ++p;
            record.fields.push_back(quoted_field(p, end, record));
        } else {
            const char* b = p;
            while (!ends_field(p, end)) ++p;
            record.fields.emplace_back(b, static_cast<std::size_t>(p - b));
        }
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        record.end = p;
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
        at = static_cast<std::size_t>(p - text.data());
        return true;
    }
}

CsvRows::CsvRows(std::string file) : path(std::move(file)), buffer(buffer_size) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    while (!at_end && end < 3) refill();
    if (end >= 3 && std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) pos = 3;
}

CsvRows::~CsvRows() { ::close(fd); }

void CsvRows::refill() {
    // Bytes not yet taken move to the front; a record longer than the
    // buffer makes it larger.
    std::memmove(buffer.data(), buffer.data() + pos, end - pos);
    end -= pos;
    pos = 0;
    if (end == buffer.size()) buffer.resize(2 * buffer.size());
    for (;;) {
        ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) at_end = true;
        end += static_cast<std::size_t>(n);
        return;
    }
}

bool CsvRows::next() {
    count = 0;
    // A record is read once the buffer holds it whole: up to a line break
    // before the buffer's end (a CR there may have its LF still to come),
    // or up to the end of the file.
    for (;;) {
        std::string_view text(buffer.data() + pos, end - pos);
        std::size_t at = 0;
        record.used = 0;
        if (at_end || (text.size() > 0 && text.find_first_of("\r\n") != std::string_view::npos)) {
            if (!next_csv_record(text, at, record)) return false;
            if (at_end || at < text.size()) {
                pos += at;
                break;
            }
        }
        refill();
    }
    for (std::string_view f : record.fields) {
        if (count == fields.size()) fields.emplace_back();
        fields[count++].assign(f);
    }
    return true;
}

}  // namespace tactrel
