#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

inline std::string shared_folder(const std::string& folder) { return std::string(SHARED_DIR) + "/" + folder; }

inline bool have_shared_folder(const std::string& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(shared_folder(folder), ec);
}

// The real MIDI files beside the project (read in place, never copied):
// Standard MIDI Files, karaoke files and RIFF MIDI files.
inline std::vector<std::string> shared_midi_files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(shared_folder(folder), ec)) {
        std::string ext = e.path().extension().string();
        if (ext == ".mid" || ext == ".kar" || ext == ".rmi") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testing_support

// Ends the running test as skipped when a folder of the real files is not
// there, as in a checkout without them beside it.
#define SKIP_WITHOUT_SHARED_FOLDER(folder)                                                               \
    do {                                                                                                 \
        if (!testing_support::have_shared_folder(folder))                                                \
            GTEST_SKIP() << testing_support::shared_folder(folder)                                       \
                         << " is missing: configure with -DTACTREL_SHARED_DIR=<folder of the real files>"; \
    } while (0)
