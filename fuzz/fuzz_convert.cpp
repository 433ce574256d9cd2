// libFuzzer entry: the whole conversion, reader to the five tables, on the
// fuzzer's bytes. The tables go to a scratch folder of this process (under
// /dev/shm when it exists), removed at exit.
//
// Error is the one way a conversion may fail; any other exception escapes
// and is reported by libFuzzer as a crash. After every input the folder may
// hold only the five table files: a temporary file left behind is a torn
// write.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "conversion.hpp"
#include "error.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch_root() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("tactrel-fuzz-" + std::to_string(::getpid()));
}

const std::string& data_dir() {
    static const std::string dir = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_root(), ec);
        });
        return (scratch_root() / "data").string();
    }();
    return dir;
}

bool is_table_name(std::string_view name) {
    return name == "all.csv" || name == "beats_and_tempo.csv" || name == "note.csv" || name == "text.csv" ||
           name == "marker.csv";
}

void check_folder_holds_only_tables() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec)) {
        std::string name = e.path().filename().string();
        if (!is_table_name(name)) {
            std::fprintf(stderr, "left behind in the data folder: %s\n", name.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        tactrel::convert(std::span<const std::uint8_t>(data, size), data_dir());
    } catch (const tactrel::Error&) {
        // A clear refusal is a correct answer to a broken file.
    }
    check_folder_holds_only_tables();
    return 0;
}
