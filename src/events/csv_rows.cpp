#include "events/csv_rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace tactrel {
namespace {
constexpr std::size_t buffer_size = std::size_t{1} << 16;
}

CsvRows::CsvRows(std::string file) : path(std::move(file)), buffer(new char[buffer_size]) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    if (peek() == 0xEF && end - pos >= 3 && std::memcmp(buffer.get() + pos, "\xEF\xBB\xBF", 3) == 0) pos += 3;
}

CsvRows::~CsvRows() { ::close(fd); }

void CsvRows::refill() {
    // Bytes not yet taken move to the front, so that a peek at the next
    // three sees them together.
    std::memmove(buffer.get(), buffer.get() + pos, end - pos);
    end -= pos;
    pos = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.get() + end, buffer_size - end);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) at_end = true;
        end += static_cast<std::size_t>(n);
        return;
    }
}

std::string& CsvRows::next_field() {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count++];
    f.clear();
    return f;
}

bool CsvRows::next() {
    count = 0;
    if (peek() < 0) return false;
    for (;;) {
        std::string& f = next_field();
        int c = peek();
        if (c == '"') {
            ++pos;
            // A doubled double quote stands for one; a single one ends the
            // quoted part.
            while ((c = peek()) >= 0) {
                ++pos;
                if (c == '"') {
                    if (peek() != '"') break;
                    ++pos;
                }
                f.push_back(static_cast<char>(c));
            }
        }
        while ((c = peek()) >= 0 && c != ',' && c != '\n' && c != '\r') {
            f.push_back(static_cast<char>(c));
            ++pos;
        }
        if (c == ',') {
            ++pos;
            continue;
        }
        if (c == '\r') ++pos;
        if (peek() == '\n') ++pos;
        return true;
    }
}

}  // namespace tactrel
