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
// The sheets are made from the tables' typed rows as the conversion makes
// them, a table after the other: each run of rows goes into its sheet as it
// comes, so that no table is held in memory a second time for the workbook
// and nothing the run wrote is read back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/typed_rows.hpp"

namespace tactrel {

// What a column holds, for the kind of cell it is written in.
enum class CellKind : std::uint8_t {
    number,  // ticks, counts, seconds; a field that is no number stays a text
    text,    // positions, clock texts, names, texts
    field,   // a field of all.csv after the type: a number, unless the record is a text
};

// One table as a sheet.
struct SheetLayout {
    std::string name;                 // the sheet's name, such as "note"
    std::vector<CellKind> columns;    // by column after the row number; the last also for any further
    std::vector<std::string> labels;  // header cells after the row number's ("row"); cells past them are left out
    bool further_fields = false;      // but for this: the rows' further cells, headed "field" and their number
};

// A sheet of texts: its header row, then its rows.
struct TextSheet {
    std::string name;
    std::vector<std::vector<std::string>> rows;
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

struct WorkbookParts;

// A workbook written as its tables' rows come, to `path`, through a
// temporary file that takes its place once the workbook is complete, as the
// tables do. A table of more rows than a sheet holds goes on in further
// sheets, "note (2)", "note (3)" and so on: the last row of a full sheet and
// the header row of the next say so. Columns past the last a sheet holds are
// left out, and the header of its last column says which; a text longer
// than a cell holds is cut and ends saying so. `properties` become its
// document properties.
//
// A failure to write it stops the workbook but not the run's tables: the
// rows that come after it are let go, and close() throws Error "cannot write
// PATH: reason".
struct WorkbookWriter {
    explicit WorkbookWriter(std::string path, const WorkbookLimits& limits = {},
                            const WorkbookProperties& properties = {});
    ~WorkbookWriter();
    WorkbookWriter(const WorkbookWriter&) = delete;
    WorkbookWriter& operator=(const WorkbookWriter&) = delete;

    // A run of whole rows of the table `layout` describes, in their order
    // (rows.first_row numbers the first; rows.columns gives the widest row),
    // `last` on the table's last run. A table's first run starts its sheet,
    // its last completes it; tables come one after the other.
    void put_rows(const SheetLayout& layout, const TypedRows& rows, bool last);
    // A sheet of texts, after the tables.
    void put_text_sheet(const TextSheet& sheet);
    // The workbook complete, in place of its target.
    void close();

    std::unique_ptr<WorkbookParts> parts;
};

}  // namespace tactrel
