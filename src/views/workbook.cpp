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
#include "events/event_table.hpp"
#include "files/output_file.hpp"
#include "loaded_library.hpp"
#include "numbers.hpp"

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
    const Xlsx& x;
    lxw_workbook* book;
    const SheetLayout layout;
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
    std::string c_text;                     // a text cell as the library takes it, ended by a NUL
    // A row that came when its sheet had room for one row more: it ends the
    // sheet if it is the table's last, else it starts the next sheet.
    std::string held_row;
    std::size_t held_number = 0;
    bool holding = false;
    // all.csv: whether the row being written is of a text record, and the
    // record type asked about last.
    bool text_record = false;
    std::string last_type;
    bool last_type_is_text = false;

    TableSheets(const std::string& book_path, lxw_workbook* b, SheetLayout l, const WorkbookLimits& lim,
                std::vector<std::string>& names)
        : path(book_path), x(xlsx(book_path)), book(b), layout(std::move(l)), limits(lim), sheet_names(names) {}

    void check(lxw_error e, std::string_view what) const {
        if (e != LXW_NO_ERROR) {
            throw Error("cannot write " + path + ": sheet " + sheet_name + ", " + std::string(what) + ": " +
                        x.lxw_strerror(e));
        }
    }
    // The same for a cell of the row being written; its message made only on failure.
    void check_cell(lxw_error e) const {
        if (e != LXW_NO_ERROR) check(e, "row " + std::to_string(row + 1));
    }

    std::string name_of(int n) const { return n == 1 ? layout.name : layout.name + " (" + std::to_string(n) + ")"; }

    // A text cell; `sized`: the column grows to it.
    void text(std::size_t col, std::string_view s, bool sized = true) {
        TextSize size = size_of(s);
        if (size.chars > limits.cell_chars) {
            std::string tail = "\u2026 (cut: " + std::to_string(size.chars) + " characters in the table)";
            std::size_t keep = limits.cell_chars - std::min(limits.cell_chars, size_of(tail).chars);
            return text(col, std::string(first_chars(s, keep)) + tail, sized);
        }
        std::string escaped = cell_escaped(s);
        if (escaped.empty()) {
            c_text.assign(s);
        } else {
            c_text.swap(escaped);
        }
        check_cell(x.worksheet_write_string(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                            c_text.c_str(), nullptr));
        if (sized) widths[col] = std::max(widths[col], static_cast<double>(size.width));
    }

    // A number cell; `shown_chars`: the length of its text in the table.
    void number(std::size_t col, double v, std::size_t shown_chars) {
        check_cell(x.worksheet_write_number(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v, nullptr));
        widths[col] = std::max(widths[col], static_cast<double>(shown_chars));
    }

    // A field as the table has it: a number where it is one, else a text.
    void number_or_text(std::size_t col, std::string_view f) {
        if (std::optional<double> v = number_of(f)) return number(col, *v, f.size());
        text(col, f);
    }

    // 1. A new sheet: its header row, and beside it, in the header of the
    // column after the table, the columns left out and, on a sheet after
    // the first, the sheet the table goes on from.
    void open_sheet() {
        ++part;
        sheet_name = name_of(part);
        sheet = x.workbook_add_worksheet(book, sheet_name.c_str());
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
        x.worksheet_freeze_panes(sheet, 1, 0);
        if (shown > 1) {
            check(x.worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(row - 1), static_cast<lxw_col_t>(shown - 1)),
                  "autofilter");
        }
        if (!note.empty()) text(0, note, false);
        for (std::size_t c = 0; c < widths.size(); ++c) {
            if (widths[c] == 0) continue;
            check(x.worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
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

    // The header row from the table's layout; a table of further fields
    // has as many as its widest row (`columns` cells after the row number).
    void start(std::size_t columns) {
        header.assign(1 + layout.labels.size(), std::string());
        if (layout.further_fields) header.resize(std::max(header.size(), 1 + columns));
        header[0] = "row";
        for (std::size_t i = 1; i < header.size(); ++i) {
            header[i] = i <= layout.labels.size() ? layout.labels[i - 1] : "field" + std::to_string(i - 1);
        }
        shown = header.size();
        if (shown > limits.columns) {
            shown = limits.columns - 1;
            left_out = "columns " + header[shown] + " to " + header.back() + " left out: a sheet holds " +
                       std::to_string(limits.columns) + " columns";
        }
        open_sheet();
    }

    bool is_text_type(std::string_view type) {
        if (type != last_type) {
            last_type.assign(type);
            last_type_is_text = is_text_record(type);
        }
        return last_type_is_text;
    }

    // One typed cell in column `col`, as its column's kind says: numbers as
    // numbers (whole ones of more than 15 digits, and those no double
    // holds, as texts), positions and clocks as their texts, an empty cell
    // or an empty text as no cell at all.
    void put_cell(std::size_t col, const TypedCell& cell) {
        CellKind kind = layout.columns[std::min(col - 1, layout.columns.size() - 1)];
        if (col == 3 && kind == CellKind::text && cell.tag == CellTag::text && layout.columns.back() == CellKind::field) {
            text_record = is_text_type(cell.text);
        }
        bool numeric = kind == CellKind::number || (kind == CellKind::field && !text_record);
        char buf[std::max({max_int_chars, max_double_chars, max_position_chars, max_time_chars})];
        std::string_view s;
        switch (cell.tag) {
            case CellTag::empty:
            case CellTag::row_end: return;
            case CellTag::integer: {
                s = {buf, static_cast<std::size_t>(write_int(buf, cell.integer) - buf)};
                std::size_t digits = s.size() - (cell.integer < 0);
                if (numeric && digits <= 15) return number(col, static_cast<double>(cell.integer), s.size());
                return text(col, s);
            }
            case CellTag::real:
                s = {buf, static_cast<std::size_t>(write_double(buf, cell.real) - buf)};
                if (numeric && std::isfinite(cell.real)) return number(col, cell.real, s.size());
                return text(col, s);
            case CellTag::text:
                s = cell.text;
                break;
            case CellTag::position:
                s = {buf, static_cast<std::size_t>(write_position(buf, cell.integer, cell.beat, cell.offset) - buf)};
                break;
            case CellTag::clock: s = {buf, static_cast<std::size_t>(write_time(buf, cell.real) - buf)}; break;
        }
        if (s.empty()) return;
        if (numeric) return number_or_text(col, s);
        text(col, s);
    }

    // One typed row from `r`, numbered `number`.
    void put_row(TypedCellReader& r, std::size_t number) {
        char digits[max_int_chars];
        number_cell(static_cast<std::int64_t>(number), digits);
        text_record = false;
        for (std::size_t col = 1;; ++col) {
            TypedCell cell = r.next();
            if (cell.tag == CellTag::row_end) break;
            if (col < shown) put_cell(col, cell);
        }
        ++row;
    }
    void number_cell(std::int64_t n, char* digits) {
        number(0, static_cast<double>(n), static_cast<std::size_t>(write_int(digits, n) - digits));
    }
    void put_held_row() {
        TypedCellReader r(held_row);
        put_row(r, held_number);
        holding = false;
    }

    // 3. A run of the table's rows. A row that comes when the sheet has
    // room for one more is held: a full sheet goes on in another only when
    // the table has rows left.
    void put(const TypedRows& rows) {
        TypedCellReader r(rows.bytes);
        for (std::size_t number = rows.first_row; !r.done(); ++number) {
            if (holding) {
                close_sheet("the table goes on in sheet \"" + name_of(part + 1) + "\"");
                open_sheet();
                put_held_row();
            }
            if (row + 1 != limits.rows) {
                put_row(r, number);
                continue;
            }
            const char* from = r.p;
            while (r.next().tag != CellTag::row_end) {}
            held_row.assign(from, static_cast<std::size_t>(r.p - from));
            held_number = number;
            holding = true;
        }
    }

    void finish() {
        if (holding) put_held_row();
        close_sheet();
    }

    // A sheet of texts: every field a text, an empty one no cell.
    void put_texts(const TextSheet& given) {
        if (given.rows.empty()) return;
        header = given.rows.front();
        shown = std::min(header.size(), limits.columns);
        open_sheet();
        for (std::size_t r = 1; r < given.rows.size() && row + 1 < limits.rows; ++r, ++row) {
            const std::vector<std::string>& fields = given.rows[r];
            for (std::size_t c = 0; c < std::min(fields.size(), shown); ++c) {
                if (!fields[c].empty()) text(c, fields[c]);
            }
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

// A workbook on its way: its temporary file, the library's workbook, the
// table whose sheets are being filled, and the first failure.
struct WorkbookParts {
    std::string path;
    WorkbookLimits limits;
    WorkbookProperties properties;
    std::optional<OutputFile> out;  // before `book`, which writes into it and goes first
    std::string target;             // the name the library writes the zip file to
    std::string tmp;                // the folder of the library's temporary files
    std::unique_ptr<lxw_workbook, BookCloser> book;
    std::vector<std::string> names;     // every sheet so far
    std::optional<TableSheets> table;   // the table being written
    std::string fault;                  // the first failure; empty: none
    bool given_up = false;

    // 1. The temporary file the workbook takes the place of the target from.
    // The library writes to a file name: the unnamed file's own through
    // /proc, or else a named temporary's, both made by OutputFile so that no
    // other process can aim at them.
    void open() {
        out.emplace(path);
        target = "/proc/self/fd/" + std::to_string(out->fd);
        if (::access(target.c_str(), W_OK) != 0) {
            out.reset();
            out.emplace(path, true);
            std::size_t slash = path.rfind('/');
            target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + out->temp_name;
        }
        tmp = temporary_folder();

        // 2. The workbook, each sheet's rows streamed through its temporary file.
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = tmp.data();
        book.reset(xlsx(path).workbook_new_opt(target.c_str(), &options));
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
    }

    // Runs `step` unless the workbook has failed already; a failure is kept
    // for close() to tell, and the rows after it are let go.
    template <class Step>
    void run(Step&& step) {
        if (given_up) return;
        try {
            if (!book) open();
            step();
        } catch (const Error& e) {
            std::string_view what = e.what();
            fault = what.starts_with("cannot write " + path) ? std::string(what)
                                                              : "cannot write " + path + ": " + std::string(what);
            given_up = true;
            table.reset();
        }
    }
};

WorkbookWriter::WorkbookWriter(std::string path, const WorkbookLimits& given, const WorkbookProperties& properties)
    : parts(std::make_unique<WorkbookParts>()) {
    parts->path = std::move(path);
    parts->limits = given;
    // A sheet needs its header, one row of the table and the row that says
    // where the table goes on.
    parts->limits.rows = std::max<std::size_t>(parts->limits.rows, 3);
    parts->limits.columns = std::max<std::size_t>(parts->limits.columns, 2);
    parts->properties = properties;
}

WorkbookWriter::~WorkbookWriter() = default;

void WorkbookWriter::put_rows(const SheetLayout& layout, const TypedRows& rows, bool last) {
    WorkbookParts& w = *parts;
    w.run([&] {
        if (!w.table) {
            w.table.emplace(w.path, w.book.get(), layout, w.limits, w.names);
            w.table->start(rows.columns);
        }
        w.table->put(rows);
        if (last) {
            w.table->finish();
            w.table.reset();
        }
    });
}

void WorkbookWriter::put_text_sheet(const TextSheet& sheet) {
    WorkbookParts& w = *parts;
    w.run([&] { TableSheets(w.path, w.book.get(), SheetLayout{sheet.name, {}, {}, false}, w.limits, w.names).put_texts(sheet); });
}

void WorkbookWriter::close() {
    WorkbookParts& w = *parts;
    w.run([] {});
    if (w.given_up) throw Error(w.fault);
    const std::string& path = w.path;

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
    STAILQ_FOREACH(ws, w.book->worksheets, list_pointers) {
        RowFile f{ws->optimize_tmpfile, -1, {}};
        if (f.file && (f.fd = ::fileno(f.file)) >= 0 && ::fstat(f.fd, &f.st) == 0) row_files.push_back(f);
    }
    lxw_error e = xlsx(path).workbook_close(w.book.release());
    for (const RowFile& f : row_files) {
        struct stat now {};
        if (::fstat(f.fd, &now) == 0 && now.st_dev == f.st.st_dev && now.st_ino == f.st.st_ino) std::fclose(f.file);
    }
    if (e != LXW_NO_ERROR) throw Error("cannot write " + path + ": " + xlsx(path).lxw_strerror(e));

    // 4. Each sheet whole. The library writes a sheet's XML into one more
    // temporary file before it zips it, and does not check those writes
    // either.
    std::optional<std::vector<bool>> whole = whole_sheets_in_zip(w.target);
    for (std::size_t i = 0; whole && i < w.names.size(); ++i) {
        if (i >= whole->size() || !(*whole)[i]) {
            throw Error("cannot write " + path + ": sheet " + w.names[i] +
                        " came out cut short: its temporary files could not be written in full");
        }
    }
    w.out->commit();
}

}  // namespace tactrel
