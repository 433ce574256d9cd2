#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tactrel {

// The fields of one CSV record, by the quoting rule the tables and the
// summary are written with (put_field): a field in double quotes holds
// commas, line breaks and doubled double quotes; text after its closing
// quote, up to the next comma or line break, is the field's too. A record
// ends at LF, CR LF, a lone CR or the end of the text. Each field is a view
// of the text itself, or of `scratch` where quotes had to be undone; a text
// in `scratch` stays until `used` is set back to 0, so that the fields of
// several records can be kept together. `starts` has where each field
// starts in the text, `end` where the last one ends (before the line break).
struct CsvRecord {
    std::vector<std::string_view> fields;
    std::vector<const char*> starts;
    const char* end = nullptr;
    std::deque<std::string> scratch;  // a deque: a new text never moves the ones before it
    std::size_t used = 0;

    std::string& new_scratch();
};

// Reads the record of `text` at `at` into `record`; `at` moves past its
// line break. False, with `record` untouched, when `at` is at the end.
bool next_csv_record(std::string_view text, std::size_t& at, CsvRecord& record);

// A CSV file read back one row at a time, through one buffer, by the
// quoting rule the tables and the summary are written with (put_field): a
// field in double quotes holds commas, line breaks and doubled double
// quotes. Lines end in LF or CR LF; a byte-order mark at the start (--bom)
// is skipped. Throws Error "cannot read PATH: reason".
struct CsvRows {
    std::string path;
    int fd = -1;
    std::vector<char> buffer;
    std::size_t pos = 0, end = 0;
    bool at_end = false;
    std::vector<std::string> fields;  // the row read last: its first `count` fields
    std::size_t count = 0;

    explicit CsvRows(std::string file);
    ~CsvRows();
    CsvRows(const CsvRows&) = delete;
    CsvRows& operator=(const CsvRows&) = delete;

    // Reads the next row into `fields`; false at the end of the file.
    bool next();

private:
    CsvRecord record;
    void refill();
};

}  // namespace tactrel
