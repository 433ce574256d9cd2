// The workbook (--xlsx): read back by openpyxl, every sheet against its
// table file; sheets split past the row limit; a workbook that cannot be
// written.

#include "views/workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conversion.hpp"
#include "support/run_tool.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"
#include "support/xlsx_dump.hpp"

using namespace smfw;
using testing::HasSubstr;
using testing::Not;
using testing_support::dump_workbook;
using testing_support::run_tactrel;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

// Texts that a table quotes or a spreadsheet could take for something else,
// a sysex for numbers in all.csv, a key, one note, and a marker whose
// seconds take 17 digits.
Bytes piece() {
    return smf(1, 480, {track({
                           ev(0, time_signature(4, 2)),             // 4/4
                           ev(0, tempo(500000)),                    // 120
                           ev(0, key_signature(2, false)),          // D major
                           ev(0, text("Intro, part \"A\"")),        // a comma and a double quote
                           ev(0, text("123")),                      // digits, still a text
                           ev(0, marker("A,B")),                    // a comma without a blank
                           ev(0, lyric("さくら")),                  // wide characters
                           ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})),
                           ev(960, note_on(3, 64, 100)),            // E4 at 1.3.0, velocity 100
                           ev(480, note_off(3, 64)),
                           ev(0, end_of_track()),
                       }),
                       track({
                           ev(2410, marker("late")),  // 2.5104166666666665 seconds: 17 digits
                           ev(0, end_of_track()),
                       })});
}

// `n` quarter notes of pitch 60, one after the other.
Bytes notes(int n) {
    Bytes body;
    append(body, ev(0, time_signature(4, 2)));
    for (int i = 0; i < n; ++i) {
        append(body, ev(0, note_on(0, 60, 90)));
        append(body, ev(480, note_off(0, 60)));
    }
    append(body, ev(0, end_of_track()));
    return smf_of(1, 480, {track_of(body)});
}

// The workbook of `midi`'s tables, converted into `dir`/data, written to
// `book` with `limits`: the sheets made as the conversion hands on its rows.
void write_book(const Bytes& midi, const std::string& dir, const std::string& book, tactrel::WorkbookLimits limits) {
    tactrel::TablesWorkbook workbook(book, false, limits);
    tactrel::TypedRowsTaker taker = workbook.taker();
    tactrel::ConversionReport report;
    tactrel::convert(midi, dir + "/data", tactrel::ConversionSettings{}, report, &taker);
    workbook.close();
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Workbook, EverySheetHoldsItsTableInTypedCells) {
    TempDir dir;
    write_file(dir.path + "/piece.mid", piece());
    auto r = run_tactrel({"-i", "piece.mid", "--xlsx", "book.xlsx", "--note-columns", "full", "--bom"}, dir.path);
    ASSERT_EQ(r.out, "Converted.\n");
    auto dump = dump_workbook(dir.path + "/book.xlsx", dir.path + "/data");
    if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
    SCOPED_TRACE(*dump);
    EXPECT_THAT(*dump, Not(HasSubstr("mismatch")));
    EXPECT_THAT(*dump, Not(HasSubstr("failed")));
    const char* lines[] = {
        // The document properties: the input file, the settings, the version.
        "properties title=piece.mid subject=--text-encoding auto --note-columns full --header labels --bom "
        "description=made by tactrel ",
        " from piece.mid with --text-encoding auto --note-columns full --header labels --bom\n",
        // The sheets in the run's order, each frozen below its header and
        // filtered over its rows.
        "sheet all freeze=A2 filter=A1:J18\n",
        "sheet beats_and_tempo freeze=A2 filter=A1:J12\n",
        "sheet note freeze=A2 filter=A1:O2\n",
        "sheet text freeze=A2 filter=A1:F3\n",
        "sheet marker freeze=A2 filter=A1:F3\n",
        "sheet lyric freeze=A2 filter=A1:F2\n",
        // all: a text record's fields are texts, other fields numbers.
        "D6 s Key_signature\nE6 n 2\nF6 s major\n",
        "D8 s Text_t\nE8 s 123\n",
        "D11 s System_exclusive\nE11 n 5\nF11 n 126\n",
        // Every sheet's header row gives the columns' names, "row" first.
        "A1 s row\nB1 s track\nC1 s tick\nD1 s type\nE1 s field3\n",
        // beats_and_tempo: positions as texts; a whole double reads back as
        // a whole number.
        "A1 s row\nB1 s position\nC1 s tick\nD1 s numerator\n",
        "A2 n 0\nB2 s 1.1.0\nC2 n 0\nD2 n 4\nE2 n 4\nF2 n 1920\nG2 n 120\nH2 n 2\nI2 s major\nJ2 n 0\n",
        // note: the full columns as numbers.
        "B1 s start_tick\nC1 s end_tick\nD1 s start_position\n",
        "L1 s velocity\nM1 s track\nN1 s channel\nO1 s program\n",
        "A2 n 0\nB2 n 960\nC2 n 1440\nD2 s 1.3.0\nE2 s 1.4.0\nF2 n 1\nG2 n 1.5\nH2 n 4\nI2 s E\nJ2 n 64\nK2 n 0\n"
        "L2 n 100\nM2 n 1\nN2 n 3\nO2 n -1\n",
        // text, marker, lyric: clocks and positions as texts, texts whole.
        "A2 n 0\nB2 n 0\nC2 n 0\nD2 s 0:00:00\nE2 s 1.1.0\nF2 s Intro, part \"A\"\n",
        "F3 s 123\n",
        "F2 s A,B\n",
        // A number cell holds 16 significant digits, as the library writes them.
        "A3 n 1\nB3 n 2410\nC3 n 2.510416666666667\nD3 s 0:02:51\nE3 s 2.2.10\nF3 s late\n",
        // Last, the sheet that gives each column's name, CSV label, kind,
        // meaning and unit.
        "sheet about freeze=A2 filter=A1:F",
        "A1 s table\nB1 s column\nC1 s csv_label\nD1 s kind\nE1 s meaning\nF1 s unit\n",
        "s note.csv\nB17 s start_position\nC17 s 2\nD17 s position\nE17 s start\nF17 s bar.beat.tick\n",
        "s beats_and_tempo.csv\nB11 s tempo_bpm\nC11 s テンポ\nD11 s double\nE11 s tempo in force, rounded to two "
        "decimals\nF11 s quarter notes a minute\n",
        "B21 s octave\nC21 s 6\nD21 s integer\nE21 s octave (C4 is middle C)\nA22",
        // Columns as wide as their content, a wide character as two.
        "F2 s さくら\nwidths A=6.7 B=7.7 C=10.7 D=8.7 E=11.7 F=7.7\n",
    };
    for (const char* line : lines) EXPECT_THAT(*dump, HasSubstr(line));
}

// Typed rows made by hand, each cell kind in columns of each kind: numbers
// go in as numbers where their column holds numbers, everything else as
// its table text, and an empty cell or text as no cell. A table's rows in
// two runs are numbered on; all.csv's further fields are numbers but for a
// text record's.
TEST(Workbook, TypedCellsGoInAsTheirColumnsSay) {
    using tactrel::CellKind;
    tactrel::TypedRows first, second, all;
    tactrel::TypedRowSink a{first}, b{second}, c{all};
    a.header(6);
    // 1. integer, double, position, clock, text in a text column, text in a number column.
    a.integer(7), a.real(1.5), a.position(1, 3, 0), a.clock(65.25), a.text("123"), a.text("12"), a.end_row();
    // 2. 16 digits, an infinity, an empty cell, an empty text, a number in a text column, a word in a number column.
    a.integer(1234567890123456), a.real(HUGE_VAL), a.empty(), a.text(""), a.integer(-5), a.text("x"), a.end_row();
    // 3. in a second run: 15 digits, a number of 17 digits, a short row.
    b.header(6);
    second.first_row = 2;
    b.integer(-123456789012345), b.real(2.5104166666666665), b.end_row();
    c.header(6);
    c.integer(1), c.integer(0), c.text("Text_t"), c.text("42"), c.end_row();                  // text record: a text
    c.integer(1), c.integer(0), c.text("Key_signature"), c.integer(2), c.text("major"), c.end_row();
    c.integer(1), c.integer(9), c.text("System_exclusive"), c.integer(2), c.integer(126), c.text("7"), c.end_row();
    const tactrel::SheetLayout cells{"cells",
                                     {CellKind::number, CellKind::number, CellKind::text, CellKind::text,
                                      CellKind::text, CellKind::number},
                                     {"a", "b", "c", "d", "e", "f"}};
    const tactrel::SheetLayout all_layout{
        "all", {CellKind::number, CellKind::number, CellKind::text, CellKind::field}, {"track", "tick", "type"}, true};
    TempDir dir;
    std::string path = dir.path + "/book.xlsx";
    {
        tactrel::WorkbookWriter book(path);
        book.put_rows(cells, first, false);
        book.put_rows(cells, second, true);
        book.put_rows(all_layout, all, true);
        book.close();
    }
    auto dump = dump_workbook(path);
    if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
    SCOPED_TRACE(*dump);
    struct Case {
        const char* name;
        std::string cells;
    };
    const Case cases[] = {
        {"header, the row number's first", "sheet cells freeze=A2 filter=A1:G4\nA1 s row\nB1 s a\nC1 s b\nD1 s c\n"},
        {"each kind in its own kind of column",
         "A2 n 0\nB2 n 7\nC2 n 1.5\nD2 s 1.3.0\nE2 s 1:05:25\nF2 s 123\nG2 n 12\n"},
        {"no number a double holds exactly, an infinity, nothing, a number as text, a word",
         "A3 n 1\nB3 s 1234567890123456\nC3 s inf\nF3 s -5\nG3 s x\n"},
        {"the second run numbered on", "A4 n 2\nB4 n -123456789012345\nC4 n 2.510416666666667\nwidths "},
        {"all: the further fields headed by their number", "A1 s row\nB1 s track\nC1 s tick\nD1 s type\nE1 s field3\n"
                                                           "F1 s field4\nG1 s field5\n"},
        {"a text record's field a text", "D2 s Text_t\nE2 s 42\n"},
        {"other records' fields numbers, a word a text", "D3 s Key_signature\nE3 n 2\nF3 s major\n"},
        {"a digit text in a number field a number", "D4 s System_exclusive\nE4 n 2\nF4 n 126\nG4 n 7\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_THAT(*dump, HasSubstr(k.cells));
    }
    // The empty cell and the empty text are no cells; the short row has none past its own.
    std::string cells_sheet = dump->substr(0, dump->find("sheet all"));
    for (const char* absent : {"\nD3 ", "\nE3 ", "\nD4 ", "\nH"}) {
        EXPECT_THAT(cells_sheet, Not(HasSubstr(absent))) << absent;
    }
}

// A made file's sheets, made in this process from the typed rows the
// conversion hands on, read back against its table files cell for cell:
// numbers as numbers, positions and clocks as texts, empty cells none.
TEST(Workbook, SheetsFromTypedRowsHoldTheirTables) {
    Bytes file = smf(1, 480, {track({
                                  ev(0, time_signature(3, 2)),            // 3/4
                                  ev(0, tempo(600000)),                   // 100
                                  ev(0, track_name("Piano")),
                                  ev(0, program_change(0, 5)),
                                  ev(240, note_on(0, 67, 80)),            // G4 at 1.1.240, to 2.1.0
                                  ev(1200, pitch_bend(0, -100)),          // no number: an empty cell
                                  ev(0, note_off(0, 67)),
                                  ev(0, end_of_track()),
                              }),
                              track({
                                  ev(5000, marker("coda")),  // a track without notes: empty start and end
                                  ev(0, end_of_track()),
                              })});
    TempDir dir;
    std::string book = dir.path + "/book.xlsx";
    write_book(file, dir.path, book, {});
    auto dump = dump_workbook(book, dir.path + "/data");
    if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
    SCOPED_TRACE(*dump);
    EXPECT_THAT(*dump, Not(HasSubstr("mismatch")));
    struct Case {
        const char* name;
        std::string cells;
    };
    const Case cases[] = {
        {"note: ticks numbers, positions texts, seconds numbers, the name a text",
         "A2 n 0\nB2 n 240\nC2 n 1440\nD2 s 1.1.240\nE2 s 2.1.0\nF2 n 0.3\nG2 n 1.8\nH2 n 4\nI2 s G\nJ2 n 67\nK2 n 0\n"},
        {"control: the pitch bend's number left empty, its clock a text",
         "B3 n 1440\nC3 n 1.8\nD3 s 0:01:79\nE3 s 2.1.0\nF3 n 1\nG3 n 0\nH3 s pitch_bend\nJ3 n -100\n"},
        {"track: the one without notes has no name, start or end cells",
         "A3 n 1\nB3 n 2\nF3 n -1\nH3 n 0\nM3 n 5000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(*dump, HasSubstr(c.cells));
    }
}

// The workbook's taker hands every run on, unchanged and in order, to the
// taker after it (the corpus database's, with --database and --xlsx).
TEST(Workbook, TablesWorkbookHandsEveryRunOnToTheNextTaker) {
    struct Taken {
        std::vector<std::string> runs;  // table, first row, rows, columns, last, bytes
    };
    auto put = [](void* context, std::size_t table, const tactrel::TypedRows& rows, bool last) {
        static_cast<Taken*>(context)->runs.push_back(std::to_string(table) + " " + std::to_string(rows.first_row) + " " +
                                                     std::to_string(rows.rows) + " " + std::to_string(rows.columns) +
                                                     (last ? " last " : " ") + rows.bytes);
    };
    Bytes file = notes(20000);  // all.csv in more than one run
    Taken alone, after;
    TempDir dir;
    {
        tactrel::TypedRowsTaker taker{put, &alone};
        tactrel::ConversionReport report;
        tactrel::convert(file, dir.path + "/alone", tactrel::ConversionSettings{}, report, &taker);
    }
    {
        tactrel::TypedRowsTaker next{put, &after};
        tactrel::TablesWorkbook workbook(dir.path + "/book.xlsx", false, {}, {}, &next);
        tactrel::TypedRowsTaker taker = workbook.taker();
        tactrel::ConversionReport report;
        tactrel::convert(file, dir.path + "/data", tactrel::ConversionSettings{}, report, &taker);
        workbook.close();
    }
    EXPECT_GT(alone.runs.size(), tactrel::tables.size());
    EXPECT_TRUE(after.runs == alone.runs);
    EXPECT_TRUE(fs::exists(dir.path + "/book.xlsx"));
}

// Texts the XML of a sheet cannot hold as they stand, and texts that look
// like the form that holds them: each reads back as its table has it.
TEST(Workbook, TextsXmlForbidsAndLiteralEscapesReadBackAsTheirTables) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Bytes text;
        std::string in_table;  // field 5 of text.csv's first row
    };
    auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const Case cases[] = {
        {"a C0 control", {}, b("bell\x07" "x"), "bell\x07" "x"},
        {"U+FFFE and U+FFFF", {}, b("\uFFFE and \uFFFF"), "\uFFFE and \uFFFF"},
        {"the escape form itself", {}, b("_x0041_ _x0007_ _X0041_ _x41_"), "_x0041_ _x0007_ _X0041_ _x41_"},
        {"UCS-4 past U+10FFFF", {"--text-encoding", "UCS-4"}, Bytes{0, 0x11, 0, 0, 0, 0, 0, 'a', 0x7F, 0xFF, 0xFF, 0xFF},
         "\uFFFDa\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/piece.mid", smf(0, 480, {track({ev(0, meta(0x01, c.text)), ev(0, end_of_track())})}));
        std::vector<std::string> args = {"-i", "piece.mid", "--xlsx", "book.xlsx"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run_tactrel(args, dir.path).out, "Converted.\n");
        std::string table = testing_support::read_file_text(dir.path + "/data/text.csv");
        EXPECT_EQ(table, ",0,1,2,3,4\n0,0,0.0,0:00:00,1.1.0," + c.in_table + "\n");
        auto dump = dump_workbook(dir.path + "/book.xlsx", dir.path + "/data");
        if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
        EXPECT_THAT(*dump, Not(HasSubstr("mismatch"))) << *dump;
        EXPECT_THAT(*dump, Not(HasSubstr("failed"))) << *dump;
        EXPECT_THAT(*dump, HasSubstr("\nF2 s " + c.in_table + "\n"));
    }
}

// The same texts read back by LibreOffice (Debian's libreoffice-calc-nogui),
// headless: its CSV of the text sheet gives each text as the table does.
TEST(Workbook, TextsXmlForbidsReadBackByLibreOffice) {
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "soffice is missing: install Debian's libreoffice-calc-nogui";
    }
    TempDir dir;
    write_file(dir.path + "/piece.mid", smf(0, 480, {track({
                                                         ev(0, text("bell\x07" "x")),
                                                         ev(0, text("\uFFFE and \uFFFF")),
                                                         ev(0, text("_x0041_ _x0007_")),
                                                         ev(0, end_of_track()),
                                                     })}));
    ASSERT_EQ(run_tactrel({"-i", "piece.mid", "--xlsx", "book.xlsx"}, dir.path).out, "Converted.\n");
    // Comma-separated, UTF-8 (76), the fourth sheet: text. soffice is a
    // script that starts oosplash, which starts soffice.bin; a TERM on time
    // can leave them waiting on each other, so a KILL of the whole group
    // follows it.
    std::string command = "cd '" + dir.path +
                          "' && HOME=. timeout -k 10 120 soffice --headless --norestore -env:UserInstallation=file://" +
                          dir.path + "/profile --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,"
                          "false,false,false,4' --outdir lo book.xlsx >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string sheet = testing_support::read_file_text(dir.path + "/lo/book-text.csv");
    EXPECT_EQ(sheet,
              "row,tick,seconds,clock,position,text\n0,0,0,0:00:00,1.1.0,bell\x07" "x\n1,0,0,0:00:00,1.1.0,\uFFFE and \uFFFF\n"
              "2,0,0,0:00:00,1.1.0,_x0041_ _x0007_\n");
}

// Real files with texts in many encodings: every sheet holds its table.
TEST(Workbook, RealFilesWithTextsReadBackAsTheirTables) {
    SKIP_WITHOUT_SHARED_FOLDER("midi-text");
    for (const std::string& file : testing_support::shared_midi_files("midi-text")) {
        SCOPED_TRACE(file);
        TempDir dir;
        auto r = run_tactrel({"-i", file, "--xlsx", "book.xlsx", "--note-columns", "full"}, dir.path);
        ASSERT_EQ(r.out, "Converted.\n");
        auto dump = dump_workbook(dir.path + "/book.xlsx", dir.path + "/data");
        if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
        EXPECT_THAT(*dump, HasSubstr("sheet lyric freeze=A2"));
        EXPECT_THAT(*dump, Not(HasSubstr("mismatch"))) << *dump;
        EXPECT_THAT(*dump, Not(HasSubstr("failed")));
    }
}

// The split at the module, with limits small enough for a fixture: seven
// notes, and all.csv's 19 rows.
TEST(Workbook, TablePastTheRowLimitGoesOnInFurtherSheets) {
    TempDir dir;
    struct Case {
        const char* name;
        tactrel::WorkbookLimits limits;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    std::vector<Case> cases = {
        {"seven rows in sheets of five: three and a line saying where they go on, then the last four",
         {5, 16384, 32767},
         {"sheet note freeze=A2 filter=A1:K4\nA1 s row\nB1 s start_tick\n",
          "K4 n 0\nA5 s the table goes on in sheet \"note (2)\"\n",
          "sheet note (2) freeze=A2 filter=A1:K5\n", "L1 s the table goes on from sheet \"note\"\nA2 n 3\nB2 n 1440\n",
          "A5 n 6\nB5 n 2880\n", "sheet all (6) freeze=A2 filter=A1:H5\n", "sheet text freeze"},
         {"sheet note (3)", "sheet all (7)", "goes on in sheet \"note (3)\""}},
        {"seven rows and a header fill a sheet of eight: no split",
         {8, 16384, 32767},
         {"sheet note freeze=A2 filter=A1:K8\n", "A8 n 6\n"},
         {"sheet note (2)", "goes on in sheet \"note"}},
        {"columns past the limit left out, the last header says which",
         {1048576, 4, 32767},
         {"sheet note freeze=A2 filter=A1:C8\n",
          "D1 s columns start_position to slot left out: a sheet holds 4 columns\nA2 n 0\nB2 n 0\nC2 n 480\nA3"},
         {"D2 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string book = dir.path + "/book.xlsx";
        write_book(notes(7), dir.path, book, c.limits);
        auto dump = dump_workbook(book);
        if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
        SCOPED_TRACE(*dump);
        for (const std::string& s : c.present) EXPECT_THAT(*dump, HasSubstr(s));
        // The tables' sheets; the "about" sheet after them has six columns.
        std::string tables = dump->substr(0, dump->find("sheet about"));
        for (const std::string& s : c.absent) EXPECT_THAT(tables, Not(HasSubstr(s)));
    }
}

TEST(Workbook, TextLongerThanACellHoldsIsCutAndSaysSo) {
    TempDir dir;
    std::string long_text(60, 'x');
    std::string book = dir.path + "/book.xlsx";
    write_book(smf(1, 480, {track({ev(0, text(long_text)), ev(0, end_of_track())})}), dir.path, book,
               {1048576, 16384, 40});
    auto dump = dump_workbook(book);
    if (!dump) GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
    EXPECT_THAT(*dump, HasSubstr("sheet text freeze=A2 filter=A1:F2\n"));
    EXPECT_THAT(*dump, HasSubstr("F2 s xxxxx\u2026 (cut: 60 characters in the table)\n"));
}

// A workbook that cannot be written fails the run with a line naming it;
// the tables stay, and neither its temporary file nor the library's
// temporary folder is left anywhere. A file size limit stands in for a full
// temporary folder, whose writes the library does not check itself.
TEST(Workbook, UnwritableWorkbookFailsTheRunNamingTheFile) {
    // The size of the first sheet's XML in a workbook of 3000 notes: a
    // limit one byte below it cuts that XML short while every table, the
    // sheet's rows and the zipped workbook still fit.
    std::size_t sheet_xml = 0;
    {
        TempDir dir;
        write_file(dir.path + "/piece.mid", notes(3000));
        ASSERT_EQ(run_tactrel({"-i", "piece.mid", "--xlsx", "book.xlsx"}, dir.path).out, "Converted.\n");
        if (std::string(XLSX_PYTHON).empty()) {
            GTEST_SKIP() << "python3-openpyxl is missing (apt-get install python3-openpyxl)";
        }
        std::string command = "'" XLSX_PYTHON "' -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1])"
                              ".getinfo(\"xl/worksheets/sheet1.xml\").file_size)' '" + dir.path + "/book.xlsx'";
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_TRUE(p);
        ASSERT_EQ(std::fscanf(p, "%zu", &sheet_xml), 1);
        ::pclose(p);
    }
    struct Case {
        const char* name;
        Bytes file;
        std::string path;
        std::function<void(const std::string& dir)> setup;
        std::size_t file_size_limit;  // 0: none
        std::string out;
        std::vector<std::string> folder;
    };
    auto nothing = [](const std::string&) {};
    std::vector<Case> cases = {
        {"a missing folder, created", piece(), "missing/book.xlsx", nothing, 0, "Converted.\n",
         {"data", "missing", "piece.mid", "tmp"}},
        {"a file where its folder should be: refused before any table", piece(), "piece.mid/book.xlsx", nothing, 0,
         "cannot create folder piece.mid: Not a directory\nError has occered.\n",
         {"data", "piece.mid", "tmp"}},
        {"the rows of a sheet past the limit", notes(3000), "book.xlsx", nothing, 512 * 1024,
         "cannot write book.xlsx: sheet all: its rows cannot be written to a temporary file: File too large\n"
         "Error has occered.\n",
         {"data", "piece.mid", "tmp"}},
        {"a sheet's XML one byte past the limit", notes(3000), "book.xlsx", nothing, sheet_xml - 1,
         "cannot write book.xlsx: sheet all came out cut short: its temporary files could not be written in full\n"
         "Error has occered.\n",
         {"data", "piece.mid", "tmp"}},
        {"written", piece(), "book.xlsx", nothing, 0, "Converted.\n", {"book.xlsx", "data", "piece.mid", "tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/piece.mid", c.file);
        fs::create_directory(dir.path + "/tmp");
        c.setup(dir.path);
        testing_support::RunOptions options;
        std::string tmp = dir.path + "/tmp";
        std::size_t limit = c.file_size_limit;
        options.before_exec = [tmp, limit] {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            if (limit > 0) {
                // Past the limit a write fails with EFBIG instead of ending the process.
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit l{limit, limit};
                ::setrlimit(RLIMIT_FSIZE, &l);
            }
        };
        auto r = run_tactrel({"-i", "piece.mid", "--xlsx", c.path}, dir.path, options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.out == "Converted.\n" ? 0 : 1);
        EXPECT_EQ(entries(dir.path), c.folder);
        EXPECT_EQ(entries(dir.path + "/data"),
                  c.path.starts_with("piece.mid/") ? std::vector<std::string>{} : testing_support::table_files);
        EXPECT_TRUE(entries(dir.path + "/tmp").empty());
        if (fs::is_directory(dir.path + "/book.xlsx")) {
            EXPECT_TRUE(entries(dir.path + "/book.xlsx").empty());
        }
    }
}
