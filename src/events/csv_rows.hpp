#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tactrel {

// A CSV file read back one row at a time, through one buffer, by the
// quoting rule the tables and the summary are written with (put_field): a
// field in double quotes holds commas, line breaks and doubled double
// quotes. Lines end in LF or CR LF; a byte-order mark at the start (--bom)
// is skipped. Throws Error "cannot read PATH: reason".
struct CsvRows {
    std::string path;
    int fd = -1;
    std::unique_ptr<char[]> buffer;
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
    // The next byte, or -1 at the end of the file.
    int peek() {
        if (pos == end && !at_end) refill();
        return pos < end ? static_cast<unsigned char>(buffer[pos]) : -1;
    }
    void refill();
    std::string& next_field();
};

}  // namespace tactrel
