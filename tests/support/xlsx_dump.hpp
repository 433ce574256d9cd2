#pragma once

// A workbook as tests/support/xlsx_dump.py prints it: read back by Debian's
// python3-openpyxl, an implementation of the format other than the writer's.

#include <cstdio>
#include <optional>
#include <string>

namespace testing_support {

// The dump of `book`, with the check against the tables in `data_dir` when
// one is given; nullopt when no python3 with openpyxl was found at
// configure time (XLSX_PYTHON is empty).
inline std::optional<std::string> dump_workbook(const std::string& book, const std::string& data_dir = "") {
    std::string python = XLSX_PYTHON;
    if (python.empty()) return std::nullopt;
    std::string command = "'" + python + "' '" XLSX_DUMP "' '" + book + "'";
    if (!data_dir.empty()) command += " '" + data_dir + "'";
    command += " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        if (::pclose(p) != 0) out += "\nxlsx_dump.py failed";
    }
    return out;
}

}  // namespace testing_support
