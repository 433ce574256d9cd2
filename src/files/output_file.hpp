#pragma once

#include <string>
#include <string_view>

namespace tactrel {

// A table file being written: the text goes to a temporary file in the same
// folder, which commit() renames over the target. Destroyed uncommitted (a
// failure while the table is built), it removes the temporary file, and the
// old file, or none, stays. Throws Error with the system's reason.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text);
    void commit();

private:
    [[noreturn]] void fail(int err);

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
};

// Writes `text` to `path` through an OutputFile.
void write_output_file(const std::string& path, std::string_view text);

}  // namespace tactrel
