#pragma once

// The workbook of a conversion: one .xlsx file with a sheet a table, written
// by Debian's libxlsxwriter. A cell is a number or a text as its column
// says; the header row is frozen and carries autofilters; columns are as
// wide as their content. Rows stream through the library's constant-memory
// mode, so that a table of millions of rows costs no more memory than a
// small one. A number cell holds its value to 16 significant digits, as the
// library writes numbers (a spreadsheet shows 15); the table files keep
// every digit.
//
// The sheets are made from the table files the run has just written, read
// back row by row. Those files hold exactly the tables, each cell as the
// run wrote it and quoted by the one rule of the table files, so a sheet
// cannot say anything else than its file, the table writers stay as they
// are, and no table is held in memory a second time for the workbook.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tactrel {

// What a column holds, for the kind of cell it is written in.
enum class CellKind : std::uint8_t {
    number,  // ticks, counts, seconds; a field that is no number stays a text
    text,    // positions, clock texts, names, texts
    field,   // a field of all.csv after the type: a number, unless the record is a text
};

// One table as a sheet.
struct SheetSource {
    std::string name;                 // the sheet's name, such as "note"
    std::string csv_path;             // the table file it shows
    std::vector<CellKind> columns;    // by column after the row number; the last also for any further
    std::vector<std::string> labels;  // header cells after the row number's ("row"); empty: the file's labels
    bool further_fields = false;      // columns past `labels` are headed "field" and their number
    // A sheet of texts given here instead of a file (csv_path empty): its
    // header row, then its rows.
    std::vector<std::vector<std::string>> rows = {};
};

// The most a sheet holds. The format's own limits, smaller in tests.
struct WorkbookLimits {
    std::size_t rows = 1048576;    // the header row included
    std::size_t columns = 16384;   // the row-number column included
    std::size_t cell_chars = 32767;
};

// The workbook's document properties: what a spreadsheet shows of where it
// came from. Empty ones are left out.
struct WorkbookProperties {
    std::string title;     // the input file's name
    std::string subject;   // the settings the tables were made with
    std::string comments;  // program and version, input and settings in one line
};

// Writes the workbook of `sheets` to `path`, through a temporary file that
// takes its place once the workbook is complete, as the tables do. A table
// of more rows than a sheet holds goes on in further sheets, "note (2)",
// "note (3)" and so on: the last row of a full sheet and the header row of
// the next say so. Columns past the last a sheet holds are left out, and the
// header of its last column says which; a text longer than a cell holds is
// cut and ends saying so. Throws Error "cannot write PATH: reason".
// `properties` become its document properties.
void write_workbook(const std::string& path, std::span<const SheetSource> sheets, const WorkbookLimits& limits = {},
                    const WorkbookProperties& properties = {});

}  // namespace tactrel
