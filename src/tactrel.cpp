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
#include <vector>

#include "conversion.hpp"
#include "error.hpp"
#include "files/output_file.hpp"

namespace {

constexpr const char* usage_line =
    "usage: tactrel [-h] [--version] -i INPUT [-o OUTPUT] [--data-dir DIR] [--text-encoding NAME]\n"
    "               [--note-columns {standard,full}] [--bom] [--picture FILE.svg] [--xlsx FILE]";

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
        "                        Output path (accepted for compatibility; ignored)\n"
        "  --data-dir DIR        folder the tables are written to (default: ./data)\n"
        "  --text-encoding NAME  encoding of the file's texts: an iconv name such as\n"
        "                        SHIFT_JIS or WINDOWS-1251, or auto (default): decided\n"
        "                        from the texts themselves\n"
        "  --note-columns {standard,full}\n"
        "                        full: note.csv also gives each note's velocity, track,\n"
        "                        MIDI channel and program (columns 10 to 13)\n"
        "  --bom                 start each table with a UTF-8 byte-order mark, for\n"
        "                        spreadsheets on Windows\n"
        "  --picture FILE.svg    also draw the piece as a piano roll, in bars, into\n"
        "                        FILE.svg\n"
        "  --xlsx FILE           also write the six tables as the sheets of one\n"
        "                        workbook, FILE (.xlsx)\n",
        usage_line);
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

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "%s\ntactrel: error: %s\n", usage_line, one_line(what).c_str());
    std::exit(2);
}

// The options that take a value: -i INPUT, -iINPUT, --input INPUT and
// --input=INPUT alike.
struct ValueOption {
    std::string_view short_name;  // empty: none
    std::string_view long_name;
    std::string_view shown;       // as usage errors name it
};
constexpr ValueOption value_options[] = {
    {"-i", "--input", "-i/--input"},
    {"-o", "--output", "-o/--output"},
    {"", "--data-dir", "--data-dir"},
    {"", "--text-encoding", "--text-encoding"},
    {"", "--note-columns", "--note-columns"},
    {"", "--picture", "--picture"},
    {"", "--xlsx", "--xlsx"},
};

tactrel::Options parse_command_line(int argc, char** argv) {
    tactrel::Options opts;
    bool have_input = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print_help();
            std::exit(0);
        }
        if (arg == "--bom") {
            opts.settings.bom = true;
            continue;
        }
        if (arg == "--version") {
            std::printf("tactrel %s\n", TACTREL_VERSION);
            std::exit(0);
        }
        const ValueOption* option = nullptr;
        std::optional<std::string_view> value;
        for (const ValueOption& o : value_options) {
            if (arg == o.long_name || (!o.short_name.empty() && arg == o.short_name)) {
                option = &o;
            } else if (arg.starts_with(o.long_name) && arg.size() > o.long_name.size() &&
                       arg[o.long_name.size()] == '=') {
                option = &o;
                value = arg.substr(o.long_name.size() + 1);
            } else if (!o.short_name.empty() && arg.starts_with(o.short_name) && !arg.starts_with("--")) {
                option = &o;
                value = arg.substr(o.short_name.size());
            }
            if (option) break;
        }
        if (!option) usage_error("unrecognized argument: " + std::string(arg));
        if (!value) {
            if (i + 1 >= argc) usage_error("argument " + std::string(option->shown) + ": expected one argument");
            value = argv[++i];
        }
        if (option->long_name == "--input") {
            opts.input = std::string(*value);
            have_input = true;
        } else if (option->long_name == "--output") {
            opts.output = std::string(*value);
        } else if (option->long_name == "--data-dir") {
            opts.data_dir = std::string(*value);
        } else if (option->long_name == "--picture") {
            opts.settings.picture = std::string(*value);
        } else if (option->long_name == "--xlsx") {
            opts.settings.workbook = std::string(*value);
        } else if (option->long_name == "--note-columns") {
            if (*value != "standard" && *value != "full") {
                usage_error("argument --note-columns: invalid choice: \"" + std::string(*value) +
                            "\" (choose from standard, full)");
            }
            opts.settings.full_note_columns = *value == "full";
        } else if (*value == "auto") {
            opts.settings.text_encoding.reset();
        } else {
            opts.settings.text_encoding = tactrel::forced_text_encoding(*value);
            if (!opts.settings.text_encoding) {
                usage_error("argument --text-encoding: unknown text encoding \"" + std::string(*value) + "\"");
            }
        }
    }
    if (!have_input) usage_error("the following arguments are required: -i/--input");
    return opts;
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
    tactrel::ConversionReport report;
    try {
        tactrel::main(opts, report);
    } catch (const tactrel::Error& e) {
        failure = e.what();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // No table of an earlier run is left beside those of this one.
        std::vector<std::string> kept = tactrel::remove_unwritten_tables(opts.data_dir, report);
        for (std::size_t i = 0; i < kept.size(); ++i) *failure += (i == 0 ? "; not removed: " : ", ") + kept[i];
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
