// Writes the fuzzer's seed files into the folder given as the argument: small
// files built with the tests' MIDI writer, each reaching a different corner
// of the conversion (meters, pickups, tempo changes inside bars, keys, texts,
// every record type, running status, the reader's tolerated oddities).

#include <cstdio>
#include <string>
#include <vector>

#include "support/hostile_files.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;

namespace {

// Pairs a seed's name with the bytes of one MIDI file. The name also becomes part of the written
// file's name, so two seeds with the same name, built ones or hostile ones, would leave only the
// later file in the folder.
struct Seed {
    const char* name;
    Bytes file;
};

// Builds an MThd chunk whose declared `length` may differ from the usual six. The fields fill the
// first 14 bytes, and resize then pads with zeros up to 8 + length. For example, length 10 gives
// 18 bytes: four zero bytes follow the division, and a reader must skip them. A length under 6
// instead cuts off the end of the fields.
Bytes header_chunk(std::uint32_t length, std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
    Bytes out = cat({{'M', 'T', 'h', 'd'}, be32(length), be16(format), be16(tracks), be16(division)});
    out.resize(8 + length, 0);
    return out;
}

// Each entry is a whole file built with the smfw helpers. Most go through smf(format, division,
// tracks). The "reader oddities" entry is put together chunk by chunk with cat and track_of, so
// that it can break the form smf would keep.
std::vector<Seed> seeds() {
    // The order here is the order of writing, and the hostile files come after these. Delta times
    // such as 0x0FFFFFFF are the largest a four-byte variable-length quantity holds, so ticks
    // summed past them reach far beyond any real piece.
    return {
        {"piece",
         smf(1, 480,
             {track({
                  ev(0, track_name("conductor")),
                  ev(0, time_signature(4, 2)),     // 4/4
                  ev(0, tempo(500000)),            // 120
                  ev(0, key_signature(0, false)),  // C major
                  ev(0, text("Intro")),
                  ev(3840, marker("Verse")),       // bar 3
                  ev(480, tempo(600000)),          // inside bar 3
                  ev(1440, time_signature(3, 2)),  // 3/4 from bar 4
                  ev(0, key_signature(2, false)),  // D major
                  ev(0, text("Waltz, in D")),      // comma and blank inside
                  ev(2880, end_of_track()),
              }),
              track({
                  ev(0, note_on(0, 64, 90)),
                  ev(480, note_off(0, 64)),
                  ev(0, note_on(0, 61, 90)),
                  ev(480, note_on(0, 61, 0)),      // velocity 0 ends it
                  ev(960, note_on(1, 38, 70)),
                  ev(1920, note_off(1, 38)),
                  ev(0, end_of_track()),
              })})},
        {"pickup and meters",
         smf(1, 96,
             {track({
                  ev(48, time_signature(6, 3)),    // bar 1 starts after a pickup
                  ev(0, tempo(400000)),
                  ev(1000, time_signature(2, 2)),  // inside a 6/8 bar
                  ev(200, tempo(750000)),
                  ev(0, key_signature(-3, true)),  // C minor
                  ev(0, key_signature(1, false)),  // a second key at that tick
                  ev(500, time_signature(5, 4)),
                  ev(900, end_of_track()),
              }),
              track({
                  ev(0, note_on(9, 36, 100)),      // in the pickup
                  ev(10, note_off(9, 36)),
                  ev(0, note_on(2, 70, 100)),
                  ev(0, note_on(5, 70, 100)),
                  ev(30, note_off(2, 70)),
                  ev(0, note_off(5, 70)),
                  ev(0, text("drums")),
                  ev(0, end_of_track()),
              })})},
        {"odd division",
         smf(0, 75, {track({
                        ev(0, time_signature(6, 4)),  // 6/16, bar of 112 ticks
                        ev(56, note_on(0, 60, 1)),
                        ev(56, note_off(0, 60)),
                        ev(0, marker("m")),
                        ev(0, end_of_track()),
                    })})},
        {"five channels",
         smf(0, 24, {track({
                        ev(0, note_on(0, 60, 1)),
                        ev(0, note_on(1, 60, 1)),
                        ev(0, note_on(2, 60, 1)),
                        ev(0, note_on(3, 60, 1)),
                        ev(0, note_on(4, 60, 1)),
                        ev(24, end_of_track()),
                    })})},
        {"every record",
         smf(1, 480, {track({
                          ev(0, meta(0x00, {0x01, 0x02})),        // sequence number
                          ev(0, meta_text(0x02, "(c)")),
                          ev(0, meta_text(0x04, "Piano")),
                          ev(0, meta_text(0x05, "la")),
                          ev(0, meta_text(0x07, "cue")),
                          ev(0, meta(0x20, {5})),                 // channel prefix
                          ev(0, meta(0x21, {2})),                 // port
                          ev(0, meta(0x54, {0x61, 2, 3, 4, 5})),  // SMPTE offset
                          ev(0, meta(0x7F, {0, 0, 0x41})),        // sequencer specific
                          ev(0, meta(0x09, {1, 2})),              // unknown meta
                          ev(0, meta(0x51, {7})),                 // short tempo
                          ev(0, meta(0x58, {4, 2})),              // short time signature
                          ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})),
                          ev(0, {0xF7, 0x02, 0x10, 0xF7}),        // sysex packet
                          ev(10, note_on(0, 60, 100)),
                          ev(0, {62, 91}),                        // running status
                          ev(0, {0xA1, 60, 30}),
                          ev(0, {0xB2, 7, 100}),
                          ev(0, {0xC3, 5}),
                          ev(0, {0xD4, 9}),
                          ev(0, {0xE5, 0x7F, 0x7F}),
                          ev(0, meta(0x01, {'a', '"', 0xE9, '\\', ',', ' ', 'b', 0x0A})),
                          ev(10, note_off(0, 60)),
                          ev(0, end_of_track()),
                      })})},
        {"far ticks",
         smf(1, 480, {track({
                          ev(0, tempo(500000)),             // bar rows end at tick 9999999
                          ev(0x0FFFFFFF, note_on(0, 0, 1)),
                          ev(0x0FFFFFFF, note_off(0, 0)),
                          ev(0, marker("far")),
                          ev(0, end_of_track()),
                      })})},
        {"tempo in a later track",
         smf(1, 480, {track({ev(0, time_signature(3, 3)), ev(100, end_of_track())}),
                      track({ev(700, tempo(300000)), ev(0, note_on(0, 50, 9)), ev(0, end_of_track())}),
                      track({ev(5, tempo(900000)), ev(9000, note_off(0, 50)), ev(0, end_of_track())})})},
        {"reader oddities",
         cat({header_chunk(10, 1, 3, 96),                                     // longer header
              cat({{'X', 'Y', 'Z', 'W'}, be32(3), {1, 2, 3}}),              // skipped chunk
              track_of(cat({ev(0, note_on(0, 60, 1)), ev(4, note_off(0, 60))})),  // no end of track
              track_of(cat({ev(0, end_of_track()), {0xFF, 0xFF, 0xFF}})),   // bytes after the end
              track_of(cat({{0xFF, 0xFF, 0xFF, 0x7F}, marker("late")}))})},  // four-byte delta; one track short
        {"smpte division", smf(1, -6360, {track({ev(0, tempo(400000)), ev(10, end_of_track())})})},
    };
}

}  // namespace

// Takes exactly one argument, the folder, which must already exist because fopen does not create
// folders. It exits with 2 on wrong usage and 1 at the first file it cannot write, leaving the
// files already written in place. Otherwise it exits with 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    // The built seeds come first; the hostile files from the test support are appended after them.
    // The fuzzer's corpus then starts from both valid corner cases and files made to be refused.
    std::vector<Seed> all = seeds();
    // Only the name and bytes of each hostile file are taken over, copied into a Seed.
    for (const auto& h : testing_support::hostile_files()) all.push_back({h.name, h.file});
    for (const Seed& s : all) {
        std::string name = s.name;
        // Spaces become hyphens, so "pickup and meters" is written as seed-pickup-and-meters.mid.
        // No other character is changed, so a name with a slash would point into a subfolder.
        for (char& c : name) {
            if (c == ' ') c = '-';
        }
        // Every seed gets the seed- prefix and the .mid extension, whatever its content. A name
        // shared with an existing file in the folder overwrites it, because "wb" truncates.
        std::string path = std::string(argv[1]) + "/seed-" + name + ".mid";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The conditions are checked left to right: a failed open, then a short write, then a
        // failed close. A failed close counts because buffered bytes may reach the file only when
        // it is closed.
        if (!f || std::fwrite(s.file.data(), 1, s.file.size(), f) != s.file.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    // Success means every seed, built and hostile, has been written in full.
    return 0;
}
