// Writes examples/sample.mid, the short piece the README converts: two bars
// of 4/4 at 120, a tempo change inside bar 3, then 3/4 in D major at 90, with
// a text and a marker, a melody and a bass line.

#include <cstdio>
#include <string>

#include "support/smf_writer.hpp"

using namespace smfw;

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "examples/sample.mid";
    Bytes conductor = track({
        ev(0, track_name("tactrel sample")),
        ev(0, time_signature(4, 2)),     // 4/4 at tick 0
        ev(0, tempo(500000)),            // 120 bpm
        ev(0, key_signature(0, false)),  // C major
        ev(0, text("Intro")),
        ev(3840, marker("Verse")),       // bar 3
        ev(480, tempo(600000)),          // 100 bpm on beat 2 of bar 3
        ev(1440, time_signature(3, 2)),  // 3/4 from bar 4
        ev(0, key_signature(2, false)),  // D major
        ev(0, tempo(666667)),            // 90 bpm
        ev(0, text("Waltz, in D")),
        ev(5760, end_of_track()),
    });
    // Melody on channel 0: quarter notes, ended by note-offs.
    Bytes melody;
    append(melody, ev(0, track_name("Melody")));
    const std::uint8_t c_part[] = {60, 62, 64, 65, 67, 65, 64, 62, 60, 64, 67, 72};
    for (std::uint8_t n : c_part) {
        append(melody, ev(0, note_on(0, n, 96)));
        append(melody, ev(480, note_off(0, n)));
    }
    const std::uint8_t d_part[] = {62, 66, 69, 74, 73, 71, 69, 66, 64, 62, 61, 62};
    for (std::uint8_t n : d_part) {
        append(melody, ev(0, note_on(0, n, 96)));
        append(melody, ev(480, note_off(0, n)));
    }
    append(melody, ev(0, end_of_track()));
    // Bass on channel 1: half notes, ended by note-ons of velocity 0.
    Bytes bass;
    append(bass, ev(0, track_name("Bass")));
    const std::uint8_t bass_notes[] = {36, 43, 41, 43, 36, 38, 45, 38, 43, 45, 38, 37};
    for (std::uint8_t n : bass_notes) {
        append(bass, ev(0, note_on(1, n, 80)));
        append(bass, ev(960, note_on(1, n, 0)));
    }
    append(bass, ev(0, end_of_track()));

    Bytes file = smf(1, 480, {conductor, track_of(melody), track_of(bass)});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
