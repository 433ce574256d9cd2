// Command line and run control: parses the options, runs the conversion once
// and turns its outcome into the closing lines and the exit status.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.hpp"
#include "batch/corpus_database.hpp"
#include "conversion.hpp"
#include "error.hpp"
#include "files/archive.hpp"
#include "files/output_file.hpp"

namespace {

// Three subcommands come first: `batch` and `merge`, plus a hidden worker mode that `main` picks
// by an exact match on argv[1], and anything else is one conversion. Both option parsers share the
// same helpers: `value_option` matches options from a table, `set_conversion_option` and
// `database_tables_value` handle the options the two commands have in common, and `whole_number`
// and `seconds_value` check numbers. Every command-line error ends in `usage_error`, which prints
// the matching usage text and exits with 2, and `nearest_option` adds a typo suggestion when one
// is close enough. A single conversion runs in this order: hold closed standard streams, parse,
// lock the data folder, convert, then print the closing line and check that it was written.
constexpr const char* usage_line =
    "usage: tactrel [-h] [--version] -i INPUT [-o OUTPUT] [--data-dir DIR] [--text-encoding NAME]\n"
    "               [--note-columns {standard,full}] [--header {labels,names}] [--bom]\n"
    "               [--picture FILE.svg] [--xlsx FILE] [--wait SECONDS]\n"
    "               [--database FILE] [--database-tables LIST] [--max-file-size MB]\n"
    "               [--threads N]\n"
    "       tactrel batch INPUT... {--out DIR | --database FILE} [options]\n"
    "       tactrel merge OUT.sqlite SHARD.sqlite...";

// Passed as `usage` to `usage_error` by every check in the batch parser, so a batch command-line
// error shows this synopsis instead of the single-file one.
constexpr const char* batch_usage_line =
    "usage: tactrel batch [-h] INPUT... [--out DIR] [--database FILE] [--database-tables LIST]\n"
    "                     [-j N] [--files-from LIST]\n"
    "                     [--timeout SECONDS] [--max-memory MB] [--max-file-size MB]\n"
    "                     [--max-members N] [--resume]\n"
    "                     [--force] [--shard K/N] [--quiet] [--picture] [--xlsx]\n"
    "                     [--note-columns {standard,full}] [--header {labels,names}] [--bom]\n"
    "                     [--text-encoding NAME] [--wait SECONDS]";

// The batch command's options, in `tactrel --help` and `tactrel batch --help`.
constexpr const char* batch_options_help =
    "  INPUT                 a MIDI file (also song.mid.gz, .bz2, .xz), an archive\n"
    "                        (.zip, .tar, .tar.gz, .tgz, .tar.bz2, .tar.xz) read\n"
    "                        member by member (archives inside it are not opened),\n"
    "                        or a folder searched for .mid, .midi, .kar, .rmi and\n"
    "                        .smf files and archives (symbolic links to folders are\n"
    "                        not followed)\n"
    "  --out DIR             each file's tables go to DIR/<its path below its INPUT,\n"
    "                        extension dropped>/; DIR/summary.csv has a row a file\n"
    "  --database FILE       also, or instead of --out, every file's tables in one\n"
    "                        SQLite database, each file whole or not at all\n"
    "  --database-tables LIST\n"
    "                        only these tables get rows in the database: names\n"
    "                        separated by commas, of event, beats_and_tempo, note,\n"
    "                        text, marker, lyric, track, control (default: all)\n"
    "  -j N, --jobs N        files converted at a time (default: the number of cores)\n"
    "  --files-from LIST     also the files named in LIST, one a line (- for standard\n"
    "                        input)\n"
    "  --timeout SECONDS     a file that takes longer fails (default: 60; 0: none)\n"
    "  --max-memory MB       a file whose conversion needs more memory fails (default:\n"
    "                        2048; 0: no limit)\n"
    "  --max-file-size MB    a file or archive member larger once decompressed fails\n"
    "                        (default: 256)\n"
    "  --max-members N       an archive of more members fails its own row and is\n"
    "                        listed no further (default: 1000000)\n"
    "  --resume              skip the files DIR/summary.csv (and the database) give\n"
    "                        as converted from the same input (size and modification\n"
    "                        time) with the same settings\n"
    "  --force               convert into a DIR that holds other things; they stay as\n"
    "                        they are: a table folder takes the next free name\n"
    "                        (NAME~2) where anything this batch did not make is in\n"
    "                        its way\n"
    "  --shard K/N           only the files of shard K of N (1 <= K <= N), by a hash\n"
    "                        of their path: N runs split a corpus without overlap\n"
    "  --quiet               no progress line and no line a failing file on\n"
    "                        standard error\n"
    "  --picture             also piano-roll.svg beside each file's tables\n"
    "  --xlsx                also tables.xlsx beside each file's tables\n"
    "  --wait SECONDS        wait at most this long for another run writing into a\n"
    "                        file's table folder (default: 180; 0: fail at once)\n"
    "  --note-columns, --header, --bom, --text-encoding\n"
    "                        as for a single file\n";

// Writes to standard output, with the single-file synopsis and `batch_options_help` filled into
// the two %s slots in that order. The caller exits with 0 right after it.
void print_help() {
    std::printf(
        "%s\n\n"
        "MIDI to CSV utility, built on its own reader of Standard MIDI Files that renders\n"
        "them as midicsv records.\n\n"
        "Options:\n"
        "  -h, --help            show this help message and exit\n"
        "  --version             show program's version number and exit\n"
        "  -i INPUT, --input INPUT\n"
        "                        Input path\n"
        "  -o OUTPUT, --output OUTPUT\n"
        "                        Output path (accepted for compatibility; ignored)\n"
        "  --data-dir DIR        folder the eight tables are written to (default: ./data)\n"
        "  --text-encoding NAME  encoding of the file's texts: an iconv name such as\n"
        "                        SHIFT_JIS or WINDOWS-1251, or auto (default): decided\n"
        "                        from the texts themselves\n"
        "  --note-columns {standard,full}\n"
        "                        full: note.csv also gives each note's velocity, track,\n"
        "                        MIDI channel and program (columns 10 to 13)\n"
        "  --header {labels,names}\n"
        "                        names: each table's header line gives its columns'\n"
        "                        English names (row, start_tick, ...) instead of the\n"
        "                        labels 0, 1, ... (default: labels)\n"
        "  --bom                 start each table with a UTF-8 byte-order mark, for\n"
        "                        spreadsheets on Windows\n"
        "  --picture FILE.svg    also draw the piece as a piano roll, in bars, into\n"
        "                        FILE.svg\n"
        "  --xlsx FILE           also write the eight tables as the sheets of one\n"
        "                        workbook, FILE (.xlsx)\n"
        "  --wait SECONDS        wait at most this long for another run that is writing\n"
        "                        into the same folder (default: 180; 0: fail at once)\n"
        "  --database FILE       also add the file's tables to the SQLite database FILE\n"
        "                        (made when missing), replacing its earlier rows\n"
        "  --database-tables LIST\n"
        "                        only these tables get rows in the database: names\n"
        "                        separated by commas, of event, beats_and_tempo, note,\n"
        "                        text, marker, lyric, track, control (default: all)\n"
        "  --max-file-size MB    a compressed input (song.mid.gz) larger once\n"
        "                        decompressed fails (default: 256)\n"
        "  --threads N           threads that format the large tables (note.csv,\n"
        "                        all.csv) side by side, chunk by chunk, written in\n"
        "                        order: the same bytes whatever N (1 to 64; default:\n"
        "                        the cores this may run on, at most 4; 1: one thread)\n\n"
        "batch options (tactrel batch INPUT... {--out DIR | --database FILE}):\n"
        "%s\n"
        "merge (tactrel merge OUT.sqlite SHARD.sqlite...): the databases of a batch's\n"
        "shards into one, OUT.sqlite, all or nothing; refuses a shard that is missing,\n"
        "damaged, of another schema version or of other --database-tables, or an input\n"
        "that two of them hold, leaving OUT as it was.\n",
        usage_line, batch_options_help);
}

// Shares `batch_options_help` with `print_help`, so the two help texts cannot list different batch
// options. The caller exits with 0.
void print_batch_help() {
    std::printf(
        "%s\n\n"
        "Converts many MIDI files, each as tactrel -i converts one, in worker processes\n"
        "that a crash, a hang or a runaway allocation ends alone. Exit status: 0 when\n"
        "every file converted, 1 when any failed, 2 for a command-line error, 130 when\n"
        "interrupted.\n\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "%s",
        batch_usage_line, batch_options_help);
}

using tactrel::one_line;

// Prints the usage text, then the message flattened to one line by `one_line`, on standard error,
// and exits with 2. Because it never returns, callers can dereference an empty optional right
// after a failed check without crashing.
[[noreturn]] void usage_error(const std::string& what, const char* usage = usage_line) {
    std::fprintf(stderr, "%s\ntactrel: error: %s\n", usage, one_line(what).c_str());
    std::exit(2);
}

// The options that take a value: -i INPUT, -iINPUT, --input INPUT and
// --input=INPUT alike.
struct ValueOption {
    // When this is empty, only the long forms match. `value_option` must test for empty before
    // `starts_with`, because every string starts with the empty string and would otherwise match
    // the attached short form.
    std::string_view short_name;  // empty: none
    std::string_view long_name;
    std::string_view shown;       // as usage errors name it
};
// Searched in order and the first match wins. The `--database` entry cannot capture
// `--database-tables`, because the character after its name must be `=` for the prefix form. For
// example, in `--database-tables` that character is `-`, so the search goes on to the next entry.
constexpr ValueOption value_options[] = {
    {"-i", "--input", "-i/--input"},
    {"-o", "--output", "-o/--output"},
    {"", "--data-dir", "--data-dir"},
    {"", "--text-encoding", "--text-encoding"},
    {"", "--note-columns", "--note-columns"},
    {"", "--header", "--header"},
    {"", "--picture", "--picture"},
    {"", "--xlsx", "--xlsx"},
    {"", "--database", "--database"},
    {"", "--database-tables", "--database-tables"},
    {"", "--max-file-size", "--max-file-size"},
    {"", "--wait", "--wait"},
    {"", "--threads", "--threads"},
};

// The bound of --threads, as its refusal states it, and its default's.
constexpr std::uint64_t most_threads = 64;
// A cap on the default only. `parse_command_line` starts from min(core_count(), 4), so 16 cores
// give 4 threads and 2 cores give 2, while `--threads` may ask for up to 64.
constexpr unsigned default_threads = 4;

// The cores this process may run on.
unsigned core_count();

// The bound of --max-file-size, as its refusal states it.
constexpr std::uint64_t most_file_mb = std::uint64_t{1} << 20;
// Built at static initialisation as "(megabytes, 1 to 1048576)". Shifting the top value 1048576
// left by 20 gives 2^40 bytes, which fits in a 64-bit value without overflow.
const std::string file_mb_range = "(megabytes, 1 to " + std::to_string(most_file_mb) + ")";

// A whole number of `text` within [low, high]; none when it is not one.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t low, std::uint64_t high);

// The option of `options` that `argv[i]` names, with its value taken from
// the argument itself or from the next one; none when it names no option.
const ValueOption* value_option(std::span<const ValueOption> options, int argc, char** argv, int& i,
                                std::string_view& value, const char* usage) {
    // Three forms are tried for each entry: the exact name, whose value is the next argument;
    // `--long=value`; and a short name with the value attached. For example, `-ifoo` gives value
    // "foo" and `-i=foo` gives "=foo". The value may be empty, as with `--input=`, and callers
    // that need a name check for that themselves.
    std::string_view arg = argv[i];
    const ValueOption* option = nullptr;
    std::optional<std::string_view> given;
    for (const ValueOption& o : options) {
        if (arg == o.long_name || (!o.short_name.empty() && arg == o.short_name)) {
            option = &o;
        } else if (arg.starts_with(o.long_name) && arg.size() > o.long_name.size() &&
                   arg[o.long_name.size()] == '=') {
            option = &o;
            given = arg.substr(o.long_name.size() + 1);
        } else if (!o.short_name.empty() && arg.starts_with(o.short_name) && !arg.starts_with("--")) {
            option = &o;
            given = arg.substr(o.short_name.size());
        }
        if (option) break;
    }
    if (!option) return nullptr;
    // The value is taken from the next argument whatever it looks like, so `-i -o` reads "-o" as
    // the input. Advancing `i` here makes the caller's loop skip that argument. A name given as
    // the last argument is a usage error.
    if (!given) {
        if (i + 1 >= argc) usage_error("argument " + std::string(option->shown) + ": expected one argument", usage);
        given = argv[++i];
    }
    value = *given;
    return option;
}

// --database-tables, as both commands take it: the list of its names.
std::string database_tables_value(std::string_view value, const char* usage) {
    // `database_tables_list` returns none on a bad list. When it also leaves `unknown` empty, the
    // message reports an empty name instead of an unknown one.
    std::string unknown;
    std::optional<std::string> list = tactrel::database_tables_list(value, unknown);
    if (!list) {
        usage_error("argument --database-tables: " +
                        (unknown.empty() ? std::string("expected a table's name, got an empty one")
                                         : "unknown table \"" + unknown + "\"") +
                        " (choose from " + tactrel::database_table_names() + ")",
                    usage);
    }
    return *list;
}

// --note-columns, --header and --text-encoding, as both commands take them.
void set_conversion_option(tactrel::ConversionSettings& settings, std::string_view name, std::string_view value,
                           const char* usage) {
    // Both parsers send only `--header`, `--note-columns` and `--text-encoding` here, so any other
    // name reaching the last branch is `--text-encoding`. A repeated option overwrites the earlier
    // one, so the last one given wins.
    if (name == "--header") {
        if (value != "labels" && value != "names") {
            usage_error("argument --header: invalid choice: \"" + std::string(value) + "\" (choose from labels, names)",
                        usage);
        }
        settings.header_names = value == "names";
    } else if (name == "--note-columns") {
        if (value != "standard" && value != "full") {
            usage_error("argument --note-columns: invalid choice: \"" + std::string(value) +
                            "\" (choose from standard, full)",
                        usage);
        }
        settings.full_note_columns = value == "full";
    } else if (value == "auto") {
        settings.text_encoding.reset();
    } else {
        settings.text_encoding = tactrel::forced_text_encoding(value);
        if (!settings.text_encoding) {
            usage_error("argument --text-encoding: unknown text encoding \"" + std::string(value) + "\"", usage);
        }
    }
}

// `text` as one word of a shell's command line.
std::string shell_word(std::string_view text) {
    // The word is left bare only when it is not empty and every character is a letter, a digit or
    // one of `_-./+,:@%=`. Otherwise it is wrapped in single quotes, and each quote inside becomes
    // '\'' so the shell joins the pieces back together. For example, it's becomes 'it'\''s', and
    // an empty text becomes ''.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./+,:@%=").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(text);
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A stray argument without -i: when it names a file or a folder, the
// command that was likely meant.
std::string did_you_mean(std::string_view arg) {
    // Gives no hint when `stat` fails, so a mistyped path gets none. A folder gets the batch form,
    // and anything else that exists gets the `-i` form.
    struct stat st {};
    if (::stat(std::string(arg).c_str(), &st) != 0) return "";
    if (S_ISDIR(st.st_mode)) return "; did you mean: tactrel batch " + shell_word(arg) + " --out DIR?";
    return "; did you mean: tactrel -i " + shell_word(arg) + "?";
}

// The number of single-character edits (insert, delete, replace, swap of
// neighbours) that turn a into b, counted up to `most` + 1.
std::size_t edits_between(std::string_view a, std::string_view b, std::size_t most) {
    // No alignment can do better than the difference in lengths, because each extra character
    // costs one insert or delete. Such pairs return at once without building the table. Otherwise
    // the full distance is computed and may exceed most + 1, and callers treat anything above
    // `most` as too far.
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
    std::vector<std::vector<std::size_t>> e(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) e[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) e[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            e[i][j] = std::min({e[i - 1][j] + 1, e[i][j - 1] + 1, e[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Handles a swap of two neighbours, such as "--hedaer" against "--header": the swapped
            // "da"/"ad" costs 1 instead of the 2 that two replacements would cost.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) e[i][j] = std::min(e[i][j], e[i - 2][j - 2] + 1);
        }
    }
    return e[a.size()][b.size()];
}

// An unknown option: the option of `known` it is nearest to, within two
// edits (its value after "=" left out), as "; did you mean --header?";
// empty when none is that near, or two are equally near.
std::string nearest_option(std::string_view arg, std::span<const std::string_view> known) {
    // Only the text before any `=` is compared, so `--heder=names` is matched as "--heder" and
    // gets the hint "--header".
    std::string_view name = arg.substr(0, arg.find('='));
    // Starting `best` at 3 means only distances of 0 to 2 can be chosen. A later option that is
    // strictly nearer clears an earlier tie, and a second option at the same best distance sets
    // it. A tie then gives no hint rather than an arbitrary one.
    std::size_t best = 3;
    std::string_view nearest;
    bool tie = false;
    for (std::string_view k : known) {
        std::size_t n = edits_between(name, k, 2);
        if (n < best) {
            best = n;
            nearest = k;
            tie = false;
        } else if (n == best && k != nearest) {
            tie = true;
        }
    }
    if (best > 2 || tie) return "";
    return "; did you mean " + std::string(nearest) + "?";
}

// A number of seconds from 0 to 10^9, all of `text`.
std::optional<double> seconds_value(std::string_view value) {
    // `strtod` needs a NUL-terminated string, hence the copy. `!(v >= 0)` rejects negative numbers
    // and also NaN, since every comparison with NaN is false. The 1e9 bound rejects "inf".
    // Whatever `strtod` itself accepts within range, such as leading spaces or "1.5e2" = 150,
    // passes as long as nothing follows the number.
    std::string text(value);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 0) || v > 1e9) return std::nullopt;
    return v;
}

// The options of a single conversion, as a typo is matched against them.
constexpr std::string_view options_known[] = {
    "--help",   "--version", "--input",    "--output",   "--data-dir", "--text-encoding", "--note-columns",
    "--header", "--bom",     "--picture", "--xlsx",     "--wait",     "--database",      "--max-file-size",
    "--database-tables", "--threads"};

// -i of a folder or an archive, which the batch command converts: a
// command-line error that names that command; empty for anything else.
std::string batch_input(const std::string& input) {
    // A folder is recognised by `stat` and an archive by `is_archive_name`. The message suggests
    // the batch command with the path quoted by `shell_word`, so it can be pasted into a shell.
    struct stat st {};
    const char* what = nullptr;
    if (::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        what = "a folder";
    } else if (tactrel::is_archive_name(input)) {
        what = "an archive";
    }
    if (!what) return "";
    return "argument -i/--input: " + input + " is " + what + "; to convert every MIDI file in it: tactrel batch " +
           shell_word(input) + " --out DIR";
}

// A picture or workbook target whose name does not end in the extension of
// what is written into it: one warning line, and the run goes on.
void warn_of_extension(const std::string& target, const char* option, std::string_view extension, const char* kind) {
    // An empty target means the option was not given, so there is no warning. Only ASCII A–Z are
    // lowered before the comparison, so "Roll.SVG" passes for ".svg".
    if (target.empty()) return;
    std::string lower = target;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.ends_with(extension)) return;
    std::fprintf(stderr, "tactrel: warning: %s %s: written as %s all the same; its name does not end in %s\n", option,
                 one_line(target).c_str(), kind, std::string(extension).c_str());
}

tactrel::Options parse_command_line(int argc, char** argv) {
    tactrel::Options opts;
    // Set before the loop so that a `--threads` anywhere on the line overrides the default.
    opts.settings.threads = std::min(core_count(), default_threads);
    bool have_input = false;
    bool have_tables = false;
    // The stray argument is reported only after the loop. A later `-h` or `--version` therefore
    // still takes effect, and the hint can depend on whether `-i` was given at all.
    std::optional<std::string_view> stray;  // the first argument that is no option
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Exits at once, so options after it are never checked. Invalid options before it have
        // already ended the run with status 2.
        if (arg == "-h" || arg == "--help") {
            print_help();
            std::exit(0);
        }
        // Checked before `value_option` because `--bom` takes no value and is missing from
        // `value_options`.
        if (arg == "--bom") {
            opts.settings.bom = true;
            continue;
        }
        if (arg == "--version") {
            std::printf("tactrel %s\n", TACTREL_VERSION);
            std::exit(0);
        }
        std::string_view value;
        const ValueOption* option = value_option(value_options, argc, argv, i, value, usage_line);
        // A lone "-" starts with "-" and matches no option, so it is an unrecognised argument, not
        // a stray one.
        if (!option && !arg.starts_with("-")) {
            if (!stray) stray = arg;
            continue;
        }
        if (!option) usage_error("unrecognized argument: " + std::string(arg) + nearest_option(arg, options_known));
        // Each branch assigns, so a repeated option keeps the last value given.
        if (option->long_name == "--input") {
            opts.input = std::string(value);
            have_input = true;
        } else if (option->long_name == "--output") {
            opts.output = std::string(value);
        } else if (option->long_name == "--data-dir") {
            opts.data_dir = std::string(value);
        } else if (option->long_name == "--picture" || option->long_name == "--xlsx") {
            // `--picture=` or an empty next argument is refused here rather than passed on as an
            // empty file name. The selected field is chosen by the option's long name.
            if (value.empty()) usage_error("argument " + std::string(option->shown) + ": expected a file name, got an empty one");
            (option->long_name == "--picture" ? opts.settings.picture : opts.settings.workbook) = std::string(value);
        } else if (option->long_name == "--database") {
            if (value.empty()) usage_error("argument --database: expected a file name, got an empty one");
            opts.database = std::string(value);
        } else if (option->long_name == "--database-tables") {
            opts.database_tables = database_tables_value(value, usage_line);
            have_tables = true;
        } else if (option->long_name == "--max-file-size") {
            auto mb = whole_number(value, 1, most_file_mb);
            if (!mb) usage_error("argument --max-file-size: invalid value \"" + std::string(value) + "\" " + file_mb_range);
            // Megabytes become bytes by a shift of 20: for example, 256 gives 268435456.
            opts.max_file_bytes = *mb << 20;
        } else if (option->long_name == "--wait") {
            auto v = seconds_value(value);
            if (!v) usage_error("argument --wait: invalid value \"" + std::string(value) + "\" (seconds, 0 to fail at once)");
            opts.wait_seconds = *v;
        } else if (option->long_name == "--threads") {
            auto n = whole_number(value, 1, most_threads);
            if (!n) {
                usage_error("argument --threads: invalid value \"" + std::string(value) + "\" (1 to " +
                            std::to_string(most_threads) + ")");
            }
            opts.settings.threads = static_cast<std::size_t>(*n);
        } else {
            set_conversion_option(opts.settings, option->long_name, value, usage_line);
        }
    }
    // The closing checks run in a fixed order: stray argument, missing `-i`, tables without a
    // database, then a folder or archive input, then `refused_output_target`. Only the first
    // failing check is reported. The extension warnings come last, so they appear only when the
    // run will go on.
    if (stray) usage_error("unrecognized argument: " + std::string(*stray) + (have_input ? "" : did_you_mean(*stray)));
    if (!have_input) usage_error("the following arguments are required: -i/--input");
    if (have_tables && opts.database.empty()) usage_error("argument --database-tables: needs --database");
    if (std::string batch = batch_input(opts.input); !batch.empty()) usage_error(batch);
    if (std::optional<std::string> refused = tactrel::refused_output_target(opts)) usage_error(*refused);
    warn_of_extension(opts.settings.picture, "--picture", ".svg", "an SVG picture");
    warn_of_extension(opts.settings.workbook, "--xlsx", ".xlsx", "an .xlsx workbook");
    return opts;
}

// `--picture` and `--xlsx` are absent because in batch they are flags without a value. `-j` is the
// only short name in the table.
constexpr ValueOption batch_value_options[] = {
    {"", "--out", "--out"},
    {"", "--database", "--database"},
    {"", "--database-tables", "--database-tables"},
    {"", "--max-file-size", "--max-file-size"},
    {"", "--max-members", "--max-members"},
    {"-j", "--jobs", "-j/--jobs"},
    {"", "--files-from", "--files-from"},
    {"", "--timeout", "--timeout"},
    {"", "--max-memory", "--max-memory"},
    {"", "--shard", "--shard"},
    {"", "--text-encoding", "--text-encoding"},
    {"", "--note-columns", "--note-columns"},
    {"", "--header", "--header"},
    {"", "--wait", "--wait"},
};

// The batch command's options, as a typo is matched against them.
constexpr std::string_view batch_options_known[] = {
    "--help",   "--out",     "--database", "--max-file-size", "--jobs",          "--files-from",   "--timeout",
    "--max-memory", "--resume", "--force", "--shard",         "--quiet",         "--picture",      "--xlsx",
    "--bom",    "--text-encoding", "--note-columns", "--header", "--wait", "--database-tables"};

// The cores this process may run on.
unsigned core_count() {
    // Prefers the affinity mask, so a process limited by taskset or a cgroup counts only its
    // allowed cores, and never fewer than 1. When `sched_getaffinity` fails it falls back to the
    // online processor count, and to 1 when that count is unknown.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// A whole number from `low` to `high`, all of `text`.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
    // `from_chars` takes no sign or spaces. A value that overflows 64 bits sets `ec`, and trailing
    // text leaves `p` short of the end, so "12MB" and "-1" both give none. An empty text also
    // gives none.
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v < low || v > high) return std::nullopt;
    return v;
}

// The command line after "batch".
tactrel::BatchOptions parse_batch_command_line(int argc, char** argv) {
    tactrel::BatchOptions opts;
    // Defaults to every allowed core, without the cap of 4 that the single-file `--threads`
    // default uses.
    opts.jobs = core_count();
    bool have_tables = false;
    auto fail = [](const std::string& what) { usage_error(what, batch_usage_line); };
    bool options_end = false;
    // Starts at 2 to skip "batch" in argv[1].
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An argument that does not start with "-", the lone "-", and every argument after "--"
        // are inputs, kept in the order given with the flag false.
        if (options_end || !arg.starts_with("-") || arg == "-") {
            opts.sources.push_back({std::string(arg), false});
            continue;
        }
        // Ends option parsing, so an input whose name starts with "-" can still be given.
        if (arg == "--") {
            options_end = true;
        } else if (arg == "-h" || arg == "--help") {
            print_batch_help();
            std::exit(0);
        } else if (arg == "--resume") {
            opts.resume = true;
        } else if (arg == "--force") {
            opts.force = true;
        } else if (arg == "--quiet") {
            opts.quiet = true;
        } else if (arg == "--picture") {
            opts.picture = true;
        } else if (arg == "--xlsx") {
            opts.workbook = true;
        } else if (arg == "--bom") {
            opts.settings.bom = true;
        } else {
            std::string_view value;
            const ValueOption* option = value_option(batch_value_options, argc, argv, i, value, batch_usage_line);
            if (!option) fail("unrecognized argument: " + std::string(arg) + nearest_option(arg, batch_options_known));
            std::string_view name = option->long_name;
            // Built before the branches so that each refusal shares the option's shown name and
            // the rejected value, then adds its own range.
            std::string bad = "argument " + std::string(option->shown) + ": invalid value \"" + std::string(value) + "\"";
            if (name == "--out") {
                if (value.empty()) fail(bad);
                opts.out = std::string(value);
            } else if (name == "--database") {
                if (value.empty()) fail(bad + " (a file name)");
                opts.database = std::string(value);
            } else if (name == "--database-tables") {
                opts.database_tables = database_tables_value(value, batch_usage_line);
                have_tables = true;
            } else if (name == "--max-file-size") {
                auto mb = whole_number(value, 1, most_file_mb);
                if (!mb) fail(bad + " " + file_mb_range);
                opts.max_file_bytes = *mb << 20;
            } else if (name == "--max-members") {
                // Bounded by 2^32 = 4294967296, the number the refusal states.
                auto n = whole_number(value, 1, std::uint64_t{1} << 32);
                if (!n) fail(bad + " (members, from 1 to 4294967296)");
                opts.max_members = *n;
            } else if (name == "--jobs") {
                // Accepts 1 to 4096. The refusal names only the lower bound.
                auto n = whole_number(value, 1, 4096);
                if (!n) fail(bad + " (a whole number from 1)");
                opts.jobs = static_cast<unsigned>(*n);
            } else if (name == "--files-from") {
                // A list file is stored beside the inputs with the flag true, in its place among
                // them on the command line.
                opts.sources.push_back({std::string(value), true});
                continue;
            } else if (name == "--timeout") {
                auto v = seconds_value(value);
                if (!v) fail(bad + " (seconds, 0 for none)");
                opts.timeout_seconds = *v;
            } else if (name == "--wait") {
                auto v = seconds_value(value);
                if (!v) fail(bad + " (seconds, 0 to fail at once)");
                opts.wait_seconds = *v;
            } else if (name == "--max-memory") {
                // 0 is accepted and, as the refusal says, means no limit. The upper bound is 2^40
                // megabytes.
                auto n = whole_number(value, 0, std::uint64_t{1} << 40);
                if (!n) fail(bad + " (megabytes, 0 for no limit)");
                opts.max_memory_mb = static_cast<std::size_t>(*n);
            } else if (name == "--shard") {
                // N is parsed first so that it can bound K. For example, "3/4" gives shards 4 and
                // the zero-based shard 2. "5/4", "0/4", "/4" and "4" are all refused, the last one
                // because it has no slash.
                std::size_t slash = value.find('/');
                auto shards = slash == std::string_view::npos ? std::nullopt
                                                              : whole_number(value.substr(slash + 1), 1, 1u << 20);
                auto k = shards ? whole_number(value.substr(0, slash), 1, *shards) : std::nullopt;
                if (!k) fail(bad + " (K/N with 1 <= K <= N)");
                opts.shard = *k - 1;
                opts.shards = *shards;
            } else {
                set_conversion_option(opts.settings, name, value, batch_usage_line);
            }
        }
    }
    // Checked after the loop so that options may come in any order. `--picture` and `--xlsx` need
    // `--out` because their files go beside each file's table folder. `refused_database` is
    // checked last, after every cheaper command-line check.
    if (opts.out.empty() && opts.database.empty()) fail("the following arguments are required: --out or --database");
    if (have_tables && opts.database.empty()) fail("argument --database-tables: needs --database");
    if (opts.out.empty() && (opts.picture || opts.workbook)) {
        fail(std::string("argument ") + (opts.picture ? "--picture" : "--xlsx") + ": needs --out (it goes beside a file's tables)");
    }
    if (opts.sources.empty()) fail("no INPUT: give MIDI files, folders or --files-from LIST");
    if (std::optional<std::string> refused = tactrel::refused_database(opts)) fail(*refused);
    return opts;
}

// The hidden mode of a batch's workers: `tactrel --batch-worker PID`,
// started by the batch of process PID, which sends it its options through
// its jobs pipe. Run by anyone else, it refuses in one line.
int batch_worker_main(int argc, char** argv) {
    try {
        // An Error raised while reading the options or during the work is printed as one line.
        // Control that reaches the end returns status 2.
        tactrel::run_batch_worker(tactrel::batch_of_worker(argc, argv));
    } catch (const tactrel::Error& e) {
        std::fprintf(stderr, "tactrel: error: %s\n", one_line(e.what()).c_str());
    }
    return 2;
}

// Another run over the same data folder holds it: this one waits for it.
void print_waiting(const std::string& folder) {
    // Passed to `lock_data_folder` as its callback while another run holds the folder.
    std::fprintf(stderr, "tactrel: waiting for another run in %s to finish\n", one_line(folder).c_str());
}

// A standard stream the caller closed is held by /dev/null opened for
// reading: no file of the run takes its number (a table would receive the
// closing line), and writing to it still fails, as it should.
void hold_closed_standard_streams() {
    // The loop goes upwards and `open` returns the lowest free descriptor. Every closed descriptor
    // below `fd` has already been filled, so the new one lands exactly on `fd`. Because it is
    // opened read-only, a write to a held standard output fails, and `main` then reports that
    // failure on standard error.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
    }
}

// The batch command: errors that stop it before it converts are reported
// as a command-line error is, without the usage.
int batch_main(int argc, char** argv) {
    // Parsed outside the try block, so command-line errors exit through `usage_error` with the
    // usage shown. `run_batch`'s return value becomes the exit status, and any exception after
    // parsing gives 2.
    tactrel::BatchOptions opts = parse_batch_command_line(argc, argv);
    try {
        return tactrel::run_batch(opts);
    } catch (const tactrel::Error& e) {
        std::fprintf(stderr, "tactrel: error: %s\n", one_line(e.what()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tactrel: error: %s\n", one_line(e.what()).c_str());
    }
    return 2;
}

constexpr const char* merge_usage_line = "usage: tactrel merge [-h] OUT.sqlite SHARD.sqlite...";

// The merge command: the databases of a batch's shards into one. Exit 0
// when merged, 1 when a shard is refused or cannot be read, 2 for a
// command-line error.
int merge_main(int argc, char** argv) {
    // A lone "-" is taken as a path. Any other argument starting with "-" is refused, except help,
    // which prints and returns 0 unless a refused argument came before it.
    std::vector<std::string> paths;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("%s\n\nMerges the corpus databases of a batch's shards (batch --database FILE\n"
                        "--shard K/N) into OUT.sqlite, made if missing. A shard's files keep their\n"
                        "ids (each shard numbers its files in a range of its own) where OUT has none\n"
                        "of them, else get new ones after those in OUT. Every shard is checked before\n"
                        "anything is written, and all go in whole or none: a shard that is missing,\n"
                        "damaged, of another schema version or of other --database-tables, or an\n"
                        "input in two of them, leaves OUT as it was. A shard merged before is\n"
                        "skipped, saying so.\n",
                        merge_usage_line);
            return 0;
        }
        if (arg.starts_with("-") && arg != "-") usage_error("unrecognized argument: " + std::string(arg), merge_usage_line);
        paths.emplace_back(arg);
    }
    // At least OUT and one shard are needed.
    if (paths.size() < 2) usage_error("the following arguments are required: OUT.sqlite SHARD.sqlite...", merge_usage_line);
    std::vector<std::string> shards(paths.begin() + 1, paths.end());
    // An exact string comparison: the output path given again as a shard is refused before
    // anything is opened.
    if (std::find(shards.begin(), shards.end(), paths[0]) != shards.end()) {
        usage_error("OUT.sqlite " + paths[0] + " is also given as a shard", merge_usage_line);
    }
    std::vector<std::string> skipped;
    try {
        // Returns the shards that were already merged before. Any Error, whether a refused shard
        // or a damaged one, gives exit status 1.
        skipped = tactrel::merge_databases(paths[0], shards, tactrel::corpus_schema(), tactrel::corpus_table_list());
    } catch (const tactrel::Error& e) {
        std::fprintf(stderr, "tactrel: error: %s\n", one_line(e.what()).c_str());
        return 1;
    }
    for (const std::string& s : skipped) {
        std::printf("%s: merged into %s before; skipped.\n", one_line(s).c_str(), one_line(paths[0]).c_str());
    }
    // For example, 3 shards with 1 skipped print "Merged 2 databases into OUT".
    std::size_t merged = shards.size() - skipped.size();
    std::printf("Merged %zu database%s into %s.\n", merged, merged == 1 ? "" : "s", one_line(paths[0]).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before anything opens a file, such as the folder lock or a table, so that none of
    // those can take descriptors 0 to 2.
    hold_closed_standard_streams();
    // Subcommands are recognised only as the exact first argument. Anywhere else "batch" or
    // "merge" is an ordinary stray argument for the single-file parser.
    if (argc > 1 && std::string_view(argv[1]) == "batch") return batch_main(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == tactrel::worker_mode) return batch_worker_main(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "merge") return merge_main(argc, argv);
    tactrel::Options opts = parse_command_line(argc, argv);
    // Taken before the conversion and held through it. A run that finds the folder busy prints
    // `print_waiting`'s line and waits up to `wait_seconds`.
    tactrel::lock_data_folder(opts.data_dir, opts.wait_seconds, print_waiting);
    // Every failure becomes one message. `bad_alloc` gets a fixed text because its what() text is
    // left to the library.
    std::optional<std::string> failure;
    tactrel::ConversionReport report;
    try {
        // Without `--database` only the tables are written. Otherwise `main_with_database` adds
        // the file's rows to the database as well.
        if (opts.database.empty()) {
            tactrel::main(opts, report);
        } else {
            tactrel::main_with_database(opts, report);
        }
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
        // Tables that could not be removed are appended to the message. For example, two of them
        // give "...; not removed: note.csv, text.csv".
        for (std::size_t i = 0; i < kept.size(); ++i) *failure += (i == 0 ? "; not removed: " : ", ") + kept[i];
        // Both outcomes end with one line on standard output, and a failure puts its message
        // flattened to one line before it.
        std::printf("%s\nError has occered.\n", one_line(*failure).c_str());
    } else {
        std::printf("Converted.\n");
    }
    // A closing line that did not reach standard output (closed, a full
    // disk) leaves the caller with no outcome: the run fails, on standard
    // error.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // Saved at once, because `fprintf` may change `errno` before `strerror` reads it.
        int err = errno;
        std::fprintf(stderr, "tactrel: cannot write the closing line: %s\n", std::strerror(err));
        return 1;
    }
    // Reached only once the closing line is known to be written: 1 when the conversion failed, 0
    // when it converted.
    return failure ? 1 : 0;
}
