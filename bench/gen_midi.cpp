// Writes a large deterministic Standard MIDI File for the benchmarks.
//
//   gen_midi notes OUT.mid          a piece of about `notes` notes
//   gen_midi --timing bars tempos OUT.mid
//                                   a conductor track of `bars` bars and
//                                   `tempos` tempo changes, a few notes
//
// The piece: format 1, 480 ticks per quarter note, a conductor track with
// meter changes (4/4, 3/4, 6/8, 7/8, 5/16), tempo changes at bar starts and
// inside bars, key signatures at bar starts, texts and markers; then eight
// note tracks of two channels each (16 channels). Notes overlap, repeat
// pitches, and end alternately with Note_off and with Note_on of velocity 0;
// the note tracks use running status and carry a few controllers, program
// changes, pitch bends and a sysex. The same arguments give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/smf_writer.hpp"

using namespace smfw;

namespace {

// A small fixed pseudo-random sequence (64-bit LCG, high bits).
struct Random {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// An event at an absolute tick; `order` keeps events of one tick in the
// order they were made.
struct Timed {
    std::uint64_t tick;
    std::uint64_t order;
    Bytes body;
};

// Sorts the events by tick and writes them as one track chunk, with running
// status for channel messages and an end-of-track event at `end_tick` (or
// at the last event when that is later).
Bytes track_from(std::vector<Timed> events, std::uint64_t end_tick) {
    std::sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    Bytes body;
    body.reserve(events.size() * 4 + 16);
    std::uint64_t now = 0;
    std::uint8_t running = 0;
    for (const Timed& e : events) {
        append(body, vlq(static_cast<std::uint32_t>(e.tick - now)));
        now = e.tick;
        std::uint8_t status = e.body[0];
        if (status < 0xF0 && status == running) {
            body.insert(body.end(), e.body.begin() + 1, e.body.end());
        } else {
            append(body, e.body);
            if (status < 0xF0) running = status;
        }
    }
    append(body, ev(static_cast<std::uint32_t>(std::max(end_tick, now) - now), end_of_track()));
    return track_of(body);
}

struct Meter {
    std::uint8_t numerator;
    std::uint8_t power;  // denominator as a power of two
};
constexpr Meter meters[] = {{4, 2}, {3, 2}, {6, 3}, {7, 3}, {5, 4}};

std::uint64_t bar_length(const Meter& m, std::uint64_t division) {
    return division * 4 * m.numerator >> m.power;
}

// The conductor track: `bars` bars, the meter changing every `meter_every`
// bars, one tempo change every `tempo_every` bars (every other one inside
// the bar), a key signature every 16 bars, a text every 8 and a marker
// every 32 bars.
Bytes conductor(Random& rng, std::uint64_t bars, std::uint64_t meter_every, double tempo_every,
                std::uint64_t& piece_end) {
    const std::uint64_t division = 480;
    std::vector<Timed> events;
    std::uint64_t order = 0;
    auto add = [&](std::uint64_t tick, Bytes body) { events.push_back(Timed{tick, order++, std::move(body)}); };

    add(0, track_name("Conductor"));
    add(0, tempo(500000));
    std::uint64_t tick = 0;
    Meter meter = meters[0];
    double next_tempo = tempo_every;
    for (std::uint64_t bar = 0; bar < bars; ++bar) {
        if (bar % meter_every == 0) {
            meter = meters[(bar / meter_every) % std::size(meters)];
            add(tick, time_signature(meter.numerator, meter.power));
        }
        std::uint64_t length = bar_length(meter, division);
        if (bar % 16 == 0) {
            auto sharps = static_cast<std::int8_t>(static_cast<int>(rng.below(15)) - 7);
            add(tick, key_signature(sharps, rng.below(2) == 1));
        }
        if (bar % 8 == 4) add(tick, text("Section " + std::to_string(bar / 8) + ", part \"A\""));
        if (bar % 32 == 0) add(tick + length / 2, marker("Rehearsal " + std::to_string(bar / 32)));
        while (static_cast<double>(bar) >= next_tempo) {
            std::uint32_t us = 300000 + rng.below(700000);
            std::uint64_t at = rng.below(2) == 0 ? tick : tick + rng.below(static_cast<std::uint32_t>(length));
            add(at, tempo(us));
            next_tempo += tempo_every;
        }
        tick += length;
    }
    piece_end = tick;
    return track_from(std::move(events), tick);
}

// One note track on channels 2k and 2k+1, `notes` notes spread over
// [0, piece_end).
Bytes note_track(Random& rng, int k, std::uint64_t notes, std::uint64_t piece_end) {
    std::vector<Timed> events;
    events.reserve(notes * 2 + 64);
    std::uint64_t order = 0;
    auto add = [&](std::uint64_t tick, Bytes body) { events.push_back(Timed{tick, order++, std::move(body)}); };

    auto ch_a = static_cast<std::uint8_t>(2 * k), ch_b = static_cast<std::uint8_t>(2 * k + 1);
    add(0, track_name("Part " + std::to_string(k + 1)));
    add(0, {static_cast<std::uint8_t>(0xC0 | ch_a), static_cast<std::uint8_t>(rng.below(128))});
    add(0, {static_cast<std::uint8_t>(0xC0 | ch_b), static_cast<std::uint8_t>(rng.below(128))});
    add(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7}));

    // Start ticks step evenly on average so the notes fill the piece.
    const std::uint64_t step_mean = std::max<std::uint64_t>(1, piece_end / std::max<std::uint64_t>(notes, 1));
    std::uint64_t tick = 0;
    std::uint8_t last_pitch = 60;
    for (std::uint64_t i = 0; i < notes; ++i) {
        std::uint8_t ch = rng.below(3) == 0 ? ch_b : ch_a;
        // Every fourth note repeats the last pitch, so ends of one pitch overlap.
        std::uint8_t pitch = i % 4 == 3 ? last_pitch : static_cast<std::uint8_t>(24 + rng.below(84));
        last_pitch = pitch;
        auto velocity = static_cast<std::uint8_t>(1 + rng.below(127));
        std::uint64_t length = 1 + rng.below(960);
        add(tick, note_on(ch, pitch, velocity));
        if (i % 2 == 0) {
            add(tick + length, note_off(ch, pitch, 64));
        } else {
            add(tick + length, note_on(ch, pitch, 0));
        }
        if (i % 64 == 0) {
            add(tick, {static_cast<std::uint8_t>(0xB0 | ch), 7, static_cast<std::uint8_t>(rng.below(128))});
        }
        if (i % 97 == 0) {
            std::uint32_t bend = rng.below(16384);
            add(tick, {static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(bend & 0x7F),
                       static_cast<std::uint8_t>(bend >> 7)});
        }
        tick += rng.below(static_cast<std::uint32_t>(2 * step_mean + 1));
    }
    return track_from(std::move(events), piece_end);
}

void write(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "gen_midi: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gen_midi NOTES OUT.mid | gen_midi --timing BARS TEMPOS OUT.mid\n"
                 "       gen_midi --corpus COUNT MIN_EVENTS MAX_EVENTS DIR\n");
    std::exit(2);
}

// The piece of about `notes` notes, from the sequence `rng`.
Bytes piece_of(Random& rng, std::uint64_t notes) {
    std::vector<Bytes> tracks;
    std::uint64_t piece_end = 0;
    // About 64 notes a bar across the tracks, a tempo change every 4 bars.
    std::uint64_t bars = std::max<std::uint64_t>(16, notes / 64);
    tracks.push_back(conductor(rng, bars, 32, 4.0, piece_end));
    for (int k = 0; k < 8; ++k) {
        std::uint64_t share = notes / 8 + (static_cast<std::uint64_t>(k) < notes % 8 ? 1 : 0);
        tracks.push_back(note_track(rng, k, share, piece_end));
    }
    return smf_of(1, 480, tracks);
}

}  // namespace

int main(int argc, char** argv) {
    Random rng{0x7ac7e1u};
    if (argc == 6 && std::string(argv[1]) == "--corpus") {
        // COUNT pieces of MIN_EVENTS to MAX_EVENTS events (a note is about
        // 2.2 events with the controllers and meta events around it), 100
        // to a folder, each from a sequence of its own.
        std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
        std::uint64_t low = std::strtoull(argv[3], nullptr, 10);
        std::uint64_t high = std::strtoull(argv[4], nullptr, 10);
        if (count == 0 || low == 0 || high < low) usage();
        std::string dir = argv[5];
        for (std::uint64_t i = 0; i < count; ++i) {
            Random piece_rng{0x7ac7e1u + i * 0x9E3779B97F4A7C15ull};
            std::uint64_t events = low + piece_rng.below(static_cast<std::uint32_t>(high - low + 1));
            char folder[32], name[48];
            std::snprintf(folder, sizeof folder, "/set%03llu", static_cast<unsigned long long>(i / 100));
            std::snprintf(name, sizeof name, "/song%05llu.mid", static_cast<unsigned long long>(i));
            std::filesystem::create_directories(dir + folder);
            write(dir + folder + name, piece_of(piece_rng, std::max<std::uint64_t>(1, events * 10 / 22)));
        }
        return 0;
    }
    std::vector<Bytes> tracks;
    std::string out;
    std::uint64_t piece_end = 0;
    if (argc == 5 && std::string(argv[1]) == "--timing") {
        std::uint64_t bars = std::strtoull(argv[2], nullptr, 10);
        std::uint64_t tempos = std::strtoull(argv[3], nullptr, 10);
        if (bars == 0 || tempos == 0) usage();
        out = argv[4];
        tracks.push_back(conductor(rng, bars, 64, static_cast<double>(bars) / static_cast<double>(tempos), piece_end));
        tracks.push_back(note_track(rng, 0, 1000, piece_end));
        write(out, smf_of(1, 480, tracks));
    } else if (argc == 3) {
        std::uint64_t notes = std::strtoull(argv[1], nullptr, 10);
        if (notes == 0) usage();
        write(argv[2], piece_of(rng, notes));
    } else {
        usage();
    }
    return 0;
}
