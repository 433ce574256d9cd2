// libFuzzer entry: the whole conversion, reader to the tables and the
// picture, on the fuzzer's bytes. The tables go to a scratch folder of this
// process (under /dev/shm when it exists), removed at exit.
//
// Error, with a message of one non-empty line, is the one way a conversion
// may fail; any other exception escapes and is reported by libFuzzer as a
// crash. After every input the folder may hold only the six table files (a
// temporary file left behind is a torn write), and after a success all six.

#include <unistd.h>

#include <algorithm>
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
    return std::any_of(tactrel::tables.begin(), tactrel::tables.end(),
                       [&](const tactrel::TableDescription& d) { return d.file == name; });
}

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void check_folder(bool converted) {
    std::error_code ec;
    int tables = 0;
    for (const auto& e : fs::directory_iterator(data_dir(), ec)) {
        std::string name = e.path().filename().string();
        if (!is_table_name(name)) fault("left behind in the data folder: " + name);
        ++tables;
    }
    if (converted && tables != static_cast<int>(tactrel::tables.size())) {
        fault("converted, but the data folder holds " + std::to_string(tables) + " tables");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool converted = false;
    try {
        // The options follow the input's size, which the fuzzer varies
        // freely, so that every way of writing the tables is fuzzed too.
        tactrel::ConversionSettings settings;
        settings.full_note_columns = (size & 1) != 0;
        settings.bom = (size & 2) != 0;
        if (size & 4) settings.picture = (scratch_root() / "roll.svg").string();
        tactrel::ConversionReport report;
        tactrel::convert(std::span<const std::uint8_t>(data, size), data_dir(), settings, report);
        converted = true;
    } catch (const tactrel::Error& e) {
        // A clear refusal is a correct answer to a broken file.
        std::string_view message = e.what();
        if (message.empty() || message.find('\n') != std::string_view::npos) {
            fault("an error message that is not one line: \"" + std::string(message) + "\"");
        }
    }
    check_folder(converted);
    return 0;
}
