#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tactrel {

// The one error type of the program: a one-line message naming what is wrong
// and where. Thrown where the fault is found, caught only in run control.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A message quoted whole into one line: control characters (a line break
// in a file name, a terminal's escape) written as \xNN, all else as it is.
inline std::string one_line(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace tactrel
