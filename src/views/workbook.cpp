#include "views/workbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "events/csv_rows.hpp"
#include "events/event_table.hpp"
#include "files/output_file.hpp"
#include "loaded_library.hpp"

namespace tactrel {
namespace {

// libxlsxwriter is loaded when a workbook is asked for, not when the program
// starts: every other run starts as fast as without it (it brings zlib,
// minizip and libcrypto along), and runs where it is not installed.
struct Xlsx {
    decltype(&::workbook_new_opt) workbook_new_opt;
    decltype(&::workbook_add_worksheet) workbook_add_worksheet;
    decltype(&::workbook_close) workbook_close;
    decltype(&::workbook_set_properties) workbook_set_properties;
    decltype(&::lxw_workbook_free) lxw_workbook_free;
    decltype(&::lxw_strerror) lxw_strerror;
    decltype(&::worksheet_write_string) worksheet_write_string;
    decltype(&::worksheet_write_number) worksheet_write_number;
    decltype(&::worksheet_freeze_panes) worksheet_freeze_panes;
    decltype(&::worksheet_autofilter) worksheet_autofilter;
    decltype(&::worksheet_set_column) worksheet_set_column;
};

// The library's functions; throws Error naming `path` where it cannot be loaded.
const Xlsx& xlsx(const std::string& path) {
    static std::optional<Xlsx> loaded;
    if (loaded) return *loaded;
    std::string failure = "cannot write " + path;
    void* lib = load_library(TACTREL_XLSXWRITER_SONAME, failure, "workbook", "libxlsxwriter4");
    auto get = [&](auto& f, const char* name) { get_function(lib, TACTREL_XLSXWRITER_SONAME, f, name, failure); };
    Xlsx x{};
    get(x.workbook_new_opt, "workbook_new_opt");
    get(x.workbook_add_worksheet, "workbook_add_worksheet");
    get(x.workbook_close, "workbook_close");
    get(x.workbook_set_properties, "workbook_set_properties");
    get(x.lxw_workbook_free, "lxw_workbook_free");
    get(x.lxw_strerror, "lxw_strerror");
    get(x.worksheet_write_string, "worksheet_write_string");
    get(x.worksheet_write_number, "worksheet_write_number");
    get(x.worksheet_freeze_panes, "worksheet_freeze_panes");
    get(x.worksheet_autofilter, "worksheet_autofilter");
    get(x.worksheet_set_column, "worksheet_set_column");
    loaded = x;
    return *loaded;
}

// The value of a number field. Whole numbers of more than 15 digits stay
// texts: a double would not hold them exactly.
std::optional<double> number_of(std::string_view f) {
    std::size_t digits = 0;
    for (char c : f) digits += c >= '0' && c <= '9';
    if (f.empty() || (digits > 15 && digits + (f[0] == '-') == f.size())) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc{} || p != f.data() + f.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A record type of all.csv whose fields are its text, cut at each ", ".
bool is_text_record(std::string_view type) {
    for (const RecordKind& k : record_kinds) {
        if (k.name == type) return k.is_text;
    }
    return false;
}

// Characters of UTF-8 text, and the width a column needs for it: wide (East
// Asian) characters take two.
struct TextSize {
    std::size_t chars = 0;
    std::size_t width = 0;
};
TextSize size_of(std::string_view s) {
    TextSize out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;
        ++out.chars;
        std::uint32_t cp = c;
        if (c >= 0xE0 && i + 2 < s.size()) {
            cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        }
        bool wide = c >= 0xF0 || (cp >= 0x2E80 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFF00 && cp <= 0xFF60);
        out.width += wide ? 2 : 1;
    }
    return out;
}

// The part of `s` before its character number `chars`.
std::string_view first_chars(std::string_view s, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == chars) break;
    }
    return s.substr(0, i);
}

// A text as a cell holds it: spreadsheet programs read "_xHHHH_" in a
// cell's text as the character U+HHHH, the only way the format has to hold
// what XML 1.0 forbids. So the C0 controls other than tab, line feed and
// carriage return, U+FFFE and U+FFFF are written in that form, and a
// "_xHHHH_" that the text holds itself has its underscore written as
// "_x005F_": every text reads back as its table has it. Empty when the text
// needs no change, as nearly every text does.
std::string cell_escaped(std::string_view s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    auto is_escape_at = [&](std::size_t i) {
        return i + 7 <= s.size() && s[i] == '_' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hex(s[i + 2]) &&
               hex(s[i + 3]) && hex(s[i + 4]) && hex(s[i + 5]) && s[i + 6] == '_';
    };
    auto forbidden = [](unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; };
    auto non_character_at = [&](std::size_t i) {
        return i + 3 <= s.size() && s[i] == '\xEF' && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF');
    };
    bool needed = false;
    for (std::size_t i = 0; i < s.size() && !needed; ++i) {
        needed = forbidden(static_cast<unsigned char>(s[i])) || is_escape_at(i) || non_character_at(i);
    }
    std::string out;
    if (!needed) return out;
    static const char digits[] = "0123456789ABCDEF";
    auto put_escape = [&](unsigned code) {
        out += "_x";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
        out += '_';
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (forbidden(c)) {
            put_escape(c);
        } else if (is_escape_at(i)) {
            put_escape('_');
        } else if (non_character_at(i)) {
            put_escape(s[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Whether each sheet's XML in the zip file `file` is whole: it ends its
// root element. In sheet order ("xl/worksheets/sheet3.xml" is the third);
// none when the file cannot be opened (a umask without the owner's
// reading), and then nothing is known.
std::optional<std::vector<bool>> whole_sheets_in_zip(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<bool> whole;
    auto read_at = [&](std::string& out, std::size_t n, off_t at) {
        out.resize(n);
        return ::pread(fd, out.data(), n, at) == static_cast<ssize_t>(n);
    };
    auto u16 = [](const std::string& b, std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8);
    };
    auto u32 = [&](const std::string& b, std::size_t i) { return u16(b, i) | u16(b, i + 2) << 16; };
    // The last bytes of an entry's data, inflated when it is deflated.
    auto tail_of = [&](std::uint32_t method, off_t at, std::uint32_t size) {
        std::string tail, in(std::size_t{1} << 16, '\0'), out(std::size_t{1} << 16, '\0');
        auto keep = [&](const char* p, std::size_t n) {
            tail.append(p + n - std::min<std::size_t>(n, 32), std::min<std::size_t>(n, 32));
            if (tail.size() > 32) tail.erase(0, tail.size() - 32);
        };
        z_stream z{};
        if (method == 8 && inflateInit2(&z, -MAX_WBITS) != Z_OK) return tail;
        int r = Z_OK;
        for (std::uint32_t done = 0; done < size && r == Z_OK;) {
            auto n = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), size - done));
            if (::pread(fd, in.data(), n, at + done) != static_cast<ssize_t>(n)) break;
            done += n;
            if (method != 8) {
                keep(in.data(), n);
                continue;
            }
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = n;
            while (z.avail_in > 0 && r == Z_OK) {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                r = inflate(&z, Z_NO_FLUSH);
                keep(out.data(), out.size() - z.avail_out);
            }
        }
        if (method == 8) inflateEnd(&z);
        return tail;
    };
    // 1. The end-of-central-directory record: the last 22 bytes, the
    // library writing no comment.
    std::string end, dir, local;
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size >= 22 && read_at(end, 22, size - 22) && u32(end, 0) == 0x06054b50 &&
        read_at(dir, u32(end, 12), static_cast<off_t>(u32(end, 16)))) {
        // 2. The entries: method at 10, compressed size at 20, name length
        // at 28, the local header's offset at 42, the name at 46; the data
        // after the local header's 30 bytes, name and extra field.
        for (std::size_t i = 0; i + 46 <= dir.size() && u32(dir, i) == 0x02014b50;) {
            std::size_t name_len = u16(dir, i + 28);
            std::string name = dir.substr(i + 46, name_len);
            std::size_t n = 0;
            if (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml")) {
                n = std::strtoul(name.c_str() + 19, nullptr, 10);
            }
            auto at = static_cast<off_t>(u32(dir, i + 42));
            if (n > 0 && read_at(local, 30, at) && u32(local, 0) == 0x04034b50) {
                off_t data = at + 30 + u16(local, 26) + u16(local, 28);
                std::string tail = tail_of(u16(dir, i + 10), data, u32(dir, i + 20));
                if (n > whole.size()) whole.resize(n);
                whole[n - 1] = std::string_view(tail).ends_with("</worksheet>");
            }
            i += 46 + name_len + u16(dir, i + 30) + u16(dir, i + 32);
        }
    }
    ::close(fd);
    return whole;
}

// The widest a column grows, in characters.
constexpr double max_column_width = 80;

// The sheets of one table as they are written: the one being filled, its
// next row and its columns' widths.
struct TableSheets {
    const std::string& path;  // the workbook's, for messages
    lxw_workbook* book;
    const SheetSource& source;
    const WorkbookLimits& limits;
    std::vector<std::string> header;  // the header row, as the sheets show it
    std::size_t shown = 0;            // columns of the table a sheet shows
    std::string left_out;             // which columns it leaves out; empty: none
    int part = 0;                     // sheets so far
    std::string sheet_name;
    lxw_worksheet* sheet = nullptr;
    std::size_t row = 0;
    std::vector<double> widths;
    std::vector<std::string>& sheet_names;  // of every sheet of the workbook so far

    TableSheets(const std::string& book_path, lxw_workbook* b, const SheetSource& s, const WorkbookLimits& l,
                std::vector<std::string>& names)
        : path(book_path), book(b), source(s), limits(l), sheet_names(names) {}

    void check(lxw_error e, std::string_view what) const {
        if (e != LXW_NO_ERROR) {
            throw Error("cannot write " + path + ": sheet " + sheet_name + ", " + std::string(what) + ": " +
                        xlsx(path).lxw_strerror(e));
        }
    }

    std::string name_of(int n) const { return n == 1 ? source.name : source.name + " (" + std::to_string(n) + ")"; }

    // A text cell; `sized`: the column grows to it.
    void text(std::size_t col, const std::string& s, bool sized = true) {
        TextSize size = size_of(s);
        if (size.chars > limits.cell_chars) {
            std::string tail = "\u2026 (cut: " + std::to_string(size.chars) + " characters in the table)";
            std::size_t keep = limits.cell_chars - std::min(limits.cell_chars, size_of(tail).chars);
            return text(col, std::string(first_chars(s, keep)) + tail, sized);
        }
        std::string escaped = cell_escaped(s);
        check(xlsx(path).worksheet_write_string(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                                escaped.empty() ? s.c_str() : escaped.c_str(), nullptr),
              "row " + std::to_string(row + 1));
        if (sized) widths[col] = std::max(widths[col], static_cast<double>(size.width));
    }

    void number(std::size_t col, double v, std::string_view shown_as) {
        check(xlsx(path).worksheet_write_number(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v, nullptr),
              "row " + std::to_string(row + 1));
        widths[col] = std::max(widths[col], static_cast<double>(shown_as.size()));
    }

    // 1. A new sheet: its header row, and beside it, in the header of the
    // column after the table, the columns left out and, on a sheet after
    // the first, the sheet the table goes on from.
    void open_sheet() {
        ++part;
        sheet_name = name_of(part);
        sheet = xlsx(path).workbook_add_worksheet(book, sheet_name.c_str());
        if (!sheet) throw Error("cannot write " + path + ": sheet " + sheet_name + " cannot be added");
        sheet_names.push_back(sheet_name);
        row = 0;
        widths.assign(shown + 1, 0.0);
        for (std::size_t c = 0; c < shown; ++c) {
            if (!header[c].empty()) text(c, header[c]);
            widths[c] += 2;  // room for the filter's button
        }
        std::string note = left_out;
        if (part > 1) {
            note += (note.empty() ? "" : "; ") + ("the table goes on from sheet \"" + name_of(part - 1) + "\"");
        }
        if (!note.empty() && shown < limits.columns) text(shown, note, false);
        row = 1;
    }

    // 2. The sheet complete: header frozen, filters over the rows of the
    // table, then a `note` in the row below them, columns sized. The filter
    // comes before the note: in constant-memory mode the library takes no
    // range that ends above the row written last.
    void close_sheet(const std::string& note = {}) {
        xlsx(path).worksheet_freeze_panes(sheet, 1, 0);
        if (shown > 1) {
            check(xlsx(path).worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(row - 1), static_cast<lxw_col_t>(shown - 1)),
                  "autofilter");
        }
        if (!note.empty()) text(0, note, false);
        for (std::size_t c = 0; c < widths.size(); ++c) {
            if (widths[c] == 0) continue;
            check(xlsx(path).worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                       std::min(widths[c] + 1, max_column_width), nullptr),
                  "column width");
        }
        // The library does not check the writes of its temporary files: a
        // full temporary folder would leave the sheet cut short in silence.
        FILE* rows = sheet->optimize_tmpfile;
        int err = rows && std::fflush(rows) != 0 ? errno : 0;
        if (!rows || err != 0 || std::ferror(rows)) {
            throw Error("cannot write " + path + ": sheet " + sheet_name +
                        ": its rows cannot be written to a temporary file: " + std::strerror(err != 0 ? err : EIO));
        }
    }

    void put_row(const std::vector<std::string>& fields, std::size_t count) {
        bool text_record = !source.columns.empty() && source.columns.back() == CellKind::field && count > 3 &&
                           is_text_record(fields[3]);
        for (std::size_t c = 0; c < std::min(count, shown); ++c) {
            const std::string& f = fields[c];
            if (f.empty()) continue;  // an absent cell
            CellKind kind = source.columns.empty() ? CellKind::text
                            : c == 0               ? CellKind::number
                                                   : source.columns[std::min(c - 1, source.columns.size() - 1)];
            std::optional<double> v;
            if (kind == CellKind::number || (kind == CellKind::field && !text_record)) v = number_of(f);
            if (v) {
                number(c, *v, f);
            } else {
                text(c, f);
            }
        }
    }

    // A sheet of the texts of `source.rows`.
    void write_given() {
        header = source.rows.front();
        shown = std::min(header.size(), limits.columns);
        open_sheet();
        for (std::size_t r = 1; r < source.rows.size() && row + 1 < limits.rows; ++r, ++row) {
            put_row(source.rows[r], source.rows[r].size());
        }
        close_sheet();
    }

    void write() {
        if (source.csv_path.empty()) return source.rows.empty() ? void() : write_given();
        CsvRows csv(source.csv_path);
        if (csv.next()) header.assign(csv.fields.begin(), csv.fields.begin() + static_cast<std::ptrdiff_t>(csv.count));
        if (header.empty()) header.emplace_back();
        if (!source.labels.empty()) {
            // An empty table's file is a single field: its sheet still has
            // every column's header.
            header.resize(std::max(header.size(), source.labels.size() + 1));
            header[0] = "row";
            for (std::size_t i = 1; i < header.size(); ++i) {
                if (i <= source.labels.size()) {
                    header[i] = source.labels[i - 1];
                } else if (source.further_fields) {
                    header[i] = "field" + std::to_string(i - 1);
                }
            }
        }
        shown = header.size();
        if (shown > limits.columns) {
            shown = limits.columns - 1;
            left_out = "columns " + header[shown] + " to " + header.back() + " left out: a sheet holds " +
                       std::to_string(limits.columns) + " columns";
        }
        open_sheet();
        // One row read ahead: a full sheet goes on in another only when the
        // table has rows left.
        std::vector<std::string> current;
        bool more = csv.next();
        while (more) {
            std::swap(current, csv.fields);
            std::size_t count = csv.count;
            more = csv.next();
            if (row + 1 == limits.rows && more) {
                close_sheet("the table goes on in sheet \"" + name_of(part + 1) + "\"");
                open_sheet();
            }
            put_row(current, count);
            ++row;
        }
        close_sheet();
    }
};

// The folder of the library's temporary files: the system's temporary folder.
// Each file there is made with a fresh name that no other file has (opened
// exclusively, mode 0600) and unlinked at once, before anything is written
// into it: nothing is left behind however the run ends, even killed.
std::string temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

struct BookCloser {
    // A workbook exists only once the library is loaded.
    void operator()(lxw_workbook* b) const { xlsx(std::string()).lxw_workbook_free(b); }
};

}  // namespace

void write_workbook(const std::string& path, std::span<const SheetSource> sheets, const WorkbookLimits& given,
                    const WorkbookProperties& properties) {
    WorkbookLimits limits = given;
    // A sheet needs its header, one row of the table and the row that says
    // where the table goes on.
    limits.rows = std::max<std::size_t>(limits.rows, 3);
    limits.columns = std::max<std::size_t>(limits.columns, 2);

    // 1. The temporary file the workbook takes the place of the target from.
    // The library writes to a file name: the unnamed file's own through
    // /proc, or else a named temporary's, both made by OutputFile so that no
    // other process can aim at them.
    std::optional<OutputFile> out;
    out.emplace(path);
    std::string target = "/proc/self/fd/" + std::to_string(out->fd);
    if (::access(target.c_str(), W_OK) != 0) {
        out.reset();
        out.emplace(path, true);
        std::size_t slash = path.rfind('/');
        target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + out->temp_name;
    }
    std::string tmp = temporary_folder();

    // 2. The sheets, each table's rows streamed through its temporary file.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmp.data();
    std::unique_ptr<lxw_workbook, BookCloser> book(xlsx(path).workbook_new_opt(target.c_str(), &options));
    if (!book) throw Error("cannot write " + path + ": the workbook cannot be started");
    // The library copies the texts; an empty one is left out.
    auto text = [](const std::string& t) { return t.empty() ? nullptr : const_cast<char*>(t.c_str()); };
    lxw_doc_properties about{};
    about.title = text(properties.title);
    about.subject = text(properties.subject);
    about.comments = text(properties.comments);
    if (xlsx(path).workbook_set_properties(book.get(), &about) != LXW_NO_ERROR) {
        throw Error("cannot write " + path + ": its document properties cannot be set");
    }
    std::vector<std::string> names;
    for (const SheetSource& s : sheets) {
        TableSheets t(path, book.get(), s, limits, names);
        try {
            t.write();
        } catch (const Error& e) {
            std::string_view what = e.what();
            if (what.starts_with("cannot write " + path)) throw;
            throw Error("cannot write " + path + ": " + std::string(what));
        }
    }

    // 3. The zip file. The library leaves the temporary file of a sheet
    // without rows open (and its memory held): what is still open with the
    // same file after the close is closed here, so that no descriptor
    // outlives the workbook.
    struct RowFile {
        FILE* file;
        int fd;
        struct stat st;
    };
    std::vector<RowFile> row_files;
    lxw_worksheet* ws = nullptr;
    STAILQ_FOREACH(ws, book->worksheets, list_pointers) {
        RowFile f{ws->optimize_tmpfile, -1, {}};
        if (f.file && (f.fd = ::fileno(f.file)) >= 0 && ::fstat(f.fd, &f.st) == 0) row_files.push_back(f);
    }
    lxw_error e = xlsx(path).workbook_close(book.release());
    for (const RowFile& f : row_files) {
        struct stat now {};
        if (::fstat(f.fd, &now) == 0 && now.st_dev == f.st.st_dev && now.st_ino == f.st.st_ino) std::fclose(f.file);
    }
    if (e != LXW_NO_ERROR) throw Error("cannot write " + path + ": " + xlsx(path).lxw_strerror(e));

    // 4. Each sheet whole. The library writes a sheet's XML into one more
    // temporary file before it zips it, and does not check those writes
    // either.
    std::optional<std::vector<bool>> whole = whole_sheets_in_zip(target);
    for (std::size_t i = 0; whole && i < names.size(); ++i) {
        if (i >= whole->size() || !(*whole)[i]) {
            throw Error("cannot write " + path + ": sheet " + names[i] +
                        " came out cut short: its temporary files could not be written in full");
        }
    }
    out->commit();
}

}  // namespace tactrel
