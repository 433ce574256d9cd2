#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tactrel {

// The parsed command line.
struct Options {
    std::string input;
    std::string output = "out.csv";  // stored; nothing reads it
};

// The conversion of one MIDI file's bytes, stages 1 to 9: the event table,
// the folder `data_dir` (created if missing), then the five tables written
// into it one after the other. Any failure ends it at once with Error; the
// tables written before it stay.
void convert(std::span<const std::uint8_t> midi_bytes, const std::string& data_dir);

// The conversion routine: reads the file named by `args.input` and converts
// it into "./data".
void main(const Options& args);

}  // namespace tactrel
