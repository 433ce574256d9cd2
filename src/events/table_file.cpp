#include "events/table_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "error.hpp"

namespace tactrel {

void put_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void put_double(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // 1. The shortest round-trip digits, in scientific form: d[.ddd]e±XX.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e_at = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    // 2. Exponent form outside [1e-4, 1e16): the scientific text is it.
    if (v != 0 && (exponent < -4 || exponent >= 16)) {
        out.append(sci);
        return;
    }

    // 3. Plain form from the same digits.
    std::string_view mant = sci.substr(0, e_at);
    if (mant.front() == '-') {
        out += '-';
        mant.remove_prefix(1);
    }
    char digits[24];
    std::size_t nd = 0;
    for (char c : mant) {
        if (c != '.') digits[nd++] = c;
    }
    if (exponent >= 0) {
        std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (nd <= whole) {
            out.append(digits, nd);
            out.append(whole - nd, '0');
            out += ".0";
        } else {
            out.append(digits, whole);
            out += '.';
            out.append(digits + whole, nd - whole);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, nd);
    }
}

void put_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void TableText::header_numbered(std::size_t columns) {
    if (columns == 0) {
        out += "\"\"";
    }
    for (std::size_t i = 0; i < columns; ++i) {
        out += ',';
        put_int(out, static_cast<std::int64_t>(i));
    }
    out += line_end;
}

void TableText::header_labels(std::span<const std::string_view> labels) {
    if (labels.empty()) {
        out += "\"\"";
    }
    for (std::string_view label : labels) {
        out += ',';
        put_field(out, label);
    }
    out += line_end;
}

void TableText::cell(std::string_view text) {
    out += ',';
    put_field(out, text);
}

void write_table_file(const std::string& path, std::string_view text) {
    auto fail = [&](int err) {
        throw Error("cannot write " + path + ": " + std::strerror(err));
    };
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail(err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(err);
    }
}

}  // namespace tactrel
