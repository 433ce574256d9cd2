#pragma once

// Files of under 100 bytes that ask for far more work or memory than their
// size: lengths larger than the file, ticks billions of 1-tick bars away, a
// beats-and-tempo table beyond its row cap. Each must end at once with its
// clear message. Shared by the tests and the fuzzer's seeds.

#include <vector>

#include "support/smf_writer.hpp"

namespace testing_support {

struct HostileFile {
    const char* name;
    smfw::Bytes file;
    const char* message;  // the whole first line the run prints; "Converted." when it converts
};

inline std::vector<HostileFile> hostile_files() {
    using namespace smfw;
    const Bytes far = {0xFF, 0xFF, 0xFF, 0x7F};  // delta time 0x0FFFFFFF, the largest
    const Bytes one_tick_bars = ev(0, time_signature(1, 2));  // 1/4 with 1 tick a quarter
    return {
        {"header length larger than the file",
         cat({{'M', 'T', 'h', 'd'}, be32(0xFFFFFFFF), be16(1), be16(1), be16(480)}),
         "offset 0x8: header chunk length 4294967295 runs past the end of the file (6 bytes left)"},
        {"chunk length larger than the file",
         cat({smf(1, 480, {}, 1), {'M', 'T', 'r', 'k'}, be32(0xFFFFFFF0), ev(0, end_of_track())}),
         "track 1, offset 0x16: chunk length 4294967280 runs past the end of the file (4 bytes left)"},
        {"meta length larger than the file",
         smf(1, 480, {track_of(cat({{0x00, 0xFF, 0x01}, far, {'a'}}))}),
         "track 1, offset 0x1d: meta event length 268435455 runs past the end of the chunk (1 byte left)"},
        {"sysex length larger than the file",
         smf(1, 480, {track_of(cat({{0x00, 0xF0}, far, {0x7E, 0xF7}}))}),
         "track 1, offset 0x1c: sysex length 268435455 runs past the end of the chunk (2 bytes left)"},
        // 11 delta times of 0x0FFFFFFF put the one tempo change 2.9 billion
        // 1-tick bars away: its rows are the ten bars from there to the end
        // of the grid, and the run converts at once.
        {"far tick with a short bar",
         smf(1, 1, {track_of(cat({one_tick_bars,
                                  ev(0, text("a")),
                                  ev(0, {0xC0, 0}),                          // program, sets running status
                                  far, {0}, far, {0}, far, {0}, far, {0}, far, {0},  // running status programs
                                  far, {0}, far, {0}, far, {0}, far, {0}, far, {0},
                                  far, tempo(500000)}))}),
         "Converted."},
        // Tempo changes at tick 0 and 0x0FFFFFFF with 1-tick bars between them.
        {"beats-and-tempo rows beyond the cap",
         smf(1, 1, {track({one_tick_bars, ev(0, tempo(500000)), ev(0x0FFFFFFF, tempo(500000))})}),
         "the beats-and-tempo table would have more than 10000000 rows: the tempo changes span too many bars"},
    };
}

}  // namespace testing_support
