// Command line and run control: parses the options, runs the conversion once
// and turns its outcome into the closing lines and the exit status.

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "conversion.hpp"
#include "error.hpp"
#include "files/output_file.hpp"

namespace {

constexpr const char* usage_line = "usage: tactrel [-h] -i INPUT [-o OUTPUT]";

void print_help() {
    std::printf(
        "%s\n\n"
        "MIDI to CSV utility, built on its own reader of Standard MIDI Files that renders\n"
        "them as midicsv records.\n\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  --version             show program's version number and exit\n"
        "  -i INPUT, --input INPUT\n"
        "                        Input path\n"
        "  -o OUTPUT, --output OUTPUT\n"
        "                        Output path\n",
        usage_line);
}

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "%s\ntactrel: error: %s\n", usage_line, what.c_str());
    std::exit(2);
}

tactrel::Options parse_command_line(int argc, char** argv) {
    tactrel::Options opts;
    bool have_input = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print_help();
            std::exit(0);
        }
        if (arg == "--version") {
            std::printf("tactrel %s\n", TACTREL_VERSION);
            std::exit(0);
        }
        std::string* target = nullptr;
        std::string_view name, value;
        bool inline_value = false;
        if (arg == "-i" || arg == "--input" || arg.starts_with("--input=") || (arg.starts_with("-i") && arg.size() > 2)) {
            target = &opts.input;
            have_input = true;
            name = "-i/--input";
        } else if (arg == "-o" || arg == "--output" || arg.starts_with("--output=") ||
                   (arg.starts_with("-o") && arg.size() > 2)) {
            target = &opts.output;
            name = "-o/--output";
        } else {
            usage_error("unrecognized argument: " + std::string(arg));
        }
        if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
            value = arg.substr(arg.find('=') + 1);
            inline_value = true;
        } else if (!arg.starts_with("--") && arg.size() > 2) {
            value = arg.substr(2);
            inline_value = true;
        }
        if (!inline_value) {
            if (i + 1 >= argc) usage_error("argument " + std::string(name) + ": expected one argument");
            value = argv[++i];
        }
        *target = std::string(value);
    }
    if (!have_input) usage_error("the following arguments are required: -i/--input");
    return opts;
}

// A message quoted whole into one line: control characters (a line break
// in a file name, a terminal's escape) written as \xNN, all else as it is.
std::string one_line(std::string_view text) {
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

// Another run over the same data folder holds it: this one waits for it.
void print_waiting(const std::string& folder) {
    std::fprintf(stderr, "tactrel: waiting for another run in %s to finish\n", one_line(folder).c_str());
}

// A standard stream the caller closed is held by /dev/null opened for
// reading: no file of the run takes its number (a table would receive the
// closing line), and writing to it still fails, as it should.
void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
    }
}

}  // namespace

int main(int argc, char** argv) {
    hold_closed_standard_streams();
    tactrel::Options opts = parse_command_line(argc, argv);
    tactrel::lock_table_folders(print_waiting);
    std::optional<std::string> failure;
    try {
        tactrel::main(opts);
    } catch (const tactrel::Error& e) {
        failure = e.what();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        std::printf("%s\nError has occered.\n", one_line(*failure).c_str());
    } else {
        std::printf("Converted.\n");
    }
    // A closing line that did not reach standard output (closed, a full
    // disk) leaves the caller with no outcome: the run fails, on standard
    // error.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int err = errno;
        std::fprintf(stderr, "tactrel: cannot write the closing line: %s\n", std::strerror(err));
        return 1;
    }
    return failure ? 1 : 0;
}
