#pragma once

#include <string>
#include <vector>

#include "support/smf_writer.hpp"

namespace testing_support {

// A fresh empty folder under the system's temporary folder, removed with the object.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

struct RunResult {
    int status;           // exit status
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the tactrel binary with `args` (each passed as one argument) in folder `cwd`.
RunResult run_tactrel(const std::vector<std::string>& args, const std::string& cwd);

void write_file(const std::string& path, const smfw::Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
std::string read_file_text(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace testing_support
