#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The real MIDI files beside the project (read in place, never copied).
inline std::vector<std::string> shared_midi_files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::string(SHARED_DIR) + "/" + folder, ec)) {
        if (e.path().extension() == ".mid") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testing_support
