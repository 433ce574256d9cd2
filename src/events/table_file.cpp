#include "events/table_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "error.hpp"

namespace tactrel {
namespace {

// The shortest digits in exponent form, shaped to the table format. Slower
// than the plain path of write_double and taken only where that one cannot
// serve.
char* write_double_shaped(char* p, double v) {
    // 1. The shortest round-trip digits, in scientific form: d[.ddd]e±XX.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e_at = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    // 2. Exponent form outside [1e-4, 1e16): the scientific text is it.
    if (v != 0 && (exponent < -4 || exponent >= 16)) {
        std::memcpy(p, sci.data(), sci.size());
        return p + sci.size();
    }

    // 3. Plain form from the same digits.
    std::string_view mant = sci.substr(0, e_at);
    if (mant.front() == '-') {
        *p++ = '-';
        mant.remove_prefix(1);
    }
    char digits[24];
    std::size_t nd = 0;
    for (char c : mant) {
        if (c != '.') digits[nd++] = c;
    }
    auto put = [&](const char* s, std::size_t n) {
        std::memcpy(p, s, n);
        p += n;
    };
    if (exponent >= 0) {
        std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (nd <= whole) {
            put(digits, nd);
            std::memset(p, '0', whole - nd);
            p += whole - nd;
            put(".0", 2);
        } else {
            put(digits, whole);
            *p++ = '.';
            put(digits + whole, nd - whole);
        }
    } else {
        put("0.", 2);
        std::memset(p, '0', static_cast<std::size_t>(-exponent - 1));
        p += -exponent - 1;
        put(digits, nd);
    }
    return p;
}

}  // namespace

char* write_double(char* p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::isinf(v)) {
        if (v < 0) *p++ = '-';
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    // In [1e-4, 1e16) the shortest text, when std::to_chars picks the plain
    // form for it, holds the same digits as the shaped one; a whole value
    // then lacks only its ".0".
    // There the exponent, if std::to_chars picks that form, has two digits.
    double mag = std::fabs(v);
    if (v == 0 || (mag >= 1e-4 && mag < 1e16)) {
        char* end = std::to_chars(p, p + max_double_chars, v).ptr;
        if (end - p >= 4 && end[-4] == 'e') return write_double_shaped(p, v);
        if (static_cast<double>(static_cast<std::int64_t>(v)) == v) {
            std::memcpy(end, ".0", 2);
            end += 2;
        }
        return end;
    }
    return write_double_shaped(p, v);
}

void put_int(std::string& out, std::int64_t v) {
    char buf[max_int_chars];
    out.append(buf, static_cast<std::size_t>(write_int(buf, v) - buf));
}

void put_double(std::string& out, double v) {
    char buf[max_double_chars];
    out.append(buf, static_cast<std::size_t>(write_double(buf, v) - buf));
}

char* write_field(char* p, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }
    *p++ = '"';
    for (char c : text) {
        if (c == '"') *p++ = '"';
        *p++ = c;
    }
    *p++ = '"';
    return p;
}

void put_field(std::string& out, std::string_view text) {
    std::size_t at = out.size();
    out.resize(at + 2 * text.size() + 2);
    out.resize(static_cast<std::size_t>(write_field(out.data() + at, text) - out.data()));
}

void TextBuffer::reserve(std::size_t n) {
    if (n > capacity) {
        auto larger = std::make_unique_for_overwrite<char[]>(n);
        if (size > 0) std::memcpy(larger.get(), bytes.get(), size);
        bytes = std::move(larger);
        capacity = n;
    }
}

void TextBuffer::grow(std::size_t n) { reserve(std::max(size + n, 2 * capacity)); }

TableText::TableText(TableFile& f, TextBuffer buffer) : out(std::move(buffer)), file(&f) {
    out.clear();
    out.reserve(flush_size + flush_size / 4);
}

void TableText::header_numbered(std::size_t columns) {
    if (columns == 0) {
        out.append("\"\"");
    }
    for (std::size_t i = 0; i < columns; ++i) {
        cell(static_cast<std::int64_t>(i));
    }
    out.append(line_end);
}

void TableText::header_labels(std::span<const std::string_view> labels) {
    if (labels.empty()) {
        out.append("\"\"");
    }
    for (std::string_view label : labels) {
        cell(label);
    }
    out.append(line_end);
}

void TableText::cell(std::string_view text) {
    char* p = out.room(1 + 2 * text.size() + 2);
    *p++ = ',';
    out.done(write_field(p, text));
}

void TableText::flush() {
    if (!file) return;
    file->write(out.view());
    out.clear();
}

TableFile::TableFile(std::string path) : path_(std::move(path)) {
    tmp_ = path_ + ".tmp" + std::to_string(::getpid());
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
}

TableFile::~TableFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(tmp_.c_str());
    }
}

void TableFile::fail(int err) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    throw Error("cannot write " + path_ + ": " + std::strerror(err));
}

void TableFile::write(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void TableFile::commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp_.c_str());
        throw Error("cannot write " + path_ + ": " + std::strerror(err));
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_.c_str());
        throw Error("cannot write " + path_ + ": " + std::strerror(err));
    }
}

void write_table_file(const std::string& path, std::string_view text) {
    TableFile file(path);
    file.write(text);
    file.commit();
}

}  // namespace tactrel
