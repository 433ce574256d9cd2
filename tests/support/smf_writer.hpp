#pragma once

// A small writer of Standard MIDI File bytes for fixtures and generated
// files: a test spells out its file one event a line.
//
//   auto file = smf(1, 480, {track({
//       ev(0, time_signature(4, 2)),      // 4/4 at tick 0
//       ev(0, tempo(500000)),             // 120 bpm
//       ev(960, note_on(0, 64, 100)),     // E4 at tick 960
//       ev(480, note_off(0, 64)),
//       ev(0, end_of_track()),
//   })});

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace smfw {

using Bytes = std::vector<std::uint8_t>;

inline Bytes vlq(std::uint32_t n) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(n & 0x7F));
    while (n >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (n & 0x7F)));
    return out;
}

inline Bytes be32(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

inline Bytes be16(std::uint16_t n) {
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// One event: its delta time, then its bytes as they stand in the file.
inline Bytes ev(std::uint32_t delta, const Bytes& body) { return cat({vlq(delta), body}); }

inline Bytes meta(std::uint8_t type, const Bytes& data) {
    return cat({{0xFF, type}, vlq(static_cast<std::uint32_t>(data.size())), data});
}
inline Bytes meta_text(std::uint8_t type, std::string_view text) {
    return meta(type, Bytes(text.begin(), text.end()));
}
inline Bytes text(std::string_view t) { return meta_text(0x01, t); }
inline Bytes marker(std::string_view t) { return meta_text(0x06, t); }
inline Bytes track_name(std::string_view t) { return meta_text(0x03, t); }
inline Bytes lyric(std::string_view t) { return meta_text(0x05, t); }
inline Bytes tempo(std::uint32_t us_per_quarter) {
    return meta(0x51, {static_cast<std::uint8_t>(us_per_quarter >> 16), static_cast<std::uint8_t>(us_per_quarter >> 8),
                       static_cast<std::uint8_t>(us_per_quarter)});
}
inline Bytes time_signature(std::uint8_t numerator, std::uint8_t denominator_power, std::uint8_t clocks = 24,
                            std::uint8_t thirty_seconds = 8) {
    return meta(0x58, {numerator, denominator_power, clocks, thirty_seconds});
}
inline Bytes key_signature(std::int8_t sharps, bool minor) {
    return meta(0x59, {static_cast<std::uint8_t>(sharps), static_cast<std::uint8_t>(minor ? 1 : 0)});
}
inline Bytes end_of_track() { return meta(0x2F, {}); }

inline Bytes note_on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
    return {static_cast<std::uint8_t>(0x90 | channel), note, velocity};
}
inline Bytes note_off(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity = 64) {
    return {static_cast<std::uint8_t>(0x80 | channel), note, velocity};
}
inline Bytes control_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
    return {static_cast<std::uint8_t>(0xB0 | channel), controller, value};
}
inline Bytes program_change(std::uint8_t channel, std::uint8_t program) {
    return {static_cast<std::uint8_t>(0xC0 | channel), program};
}
// A bend of `value` from -8192 to 8191 (0: none).
inline Bytes pitch_bend(std::uint8_t channel, int value) {
    auto v = static_cast<unsigned>(value + 8192);
    return {static_cast<std::uint8_t>(0xE0 | channel), static_cast<std::uint8_t>(v & 0x7F),
            static_cast<std::uint8_t>(v >> 7)};
}
inline Bytes instrument_name(std::string_view t) { return meta_text(0x04, t); }
inline Bytes sysex(const Bytes& data) { return cat({{0xF0}, vlq(static_cast<std::uint32_t>(data.size())), data}); }

// An MTrk chunk around the given events.
inline Bytes track(std::initializer_list<Bytes> events) {
    Bytes body;
    for (const Bytes& e : events) append(body, e);
    return cat({{'M', 'T', 'r', 'k'}, be32(static_cast<std::uint32_t>(body.size())), body});
}
inline Bytes track_of(const Bytes& body) {
    return cat({{'M', 'T', 'r', 'k'}, be32(static_cast<std::uint32_t>(body.size())), body});
}

// The largest delta time a file can hold: four bytes of seven bits.
inline constexpr std::uint32_t max_delta = 0x0FFFFFFF;

// Events that only let `ticks` pass: controller 110 of channel 15 set to 0,
// once every max_delta ticks and once for the rest. They add Control_c rows
// to the event table and nothing else.
inline Bytes rest(std::uint64_t ticks) {
    Bytes out;
    for (; ticks > 0; ticks -= ticks > max_delta ? max_delta : ticks) {
        append(out, ev(static_cast<std::uint32_t>(ticks > max_delta ? max_delta : ticks), control_change(15, 110, 0)));
    }
    return out;
}

// An event at an absolute tick, for track_at.
struct At {
    std::uint64_t tick;
    Bytes body;
};
inline At at(std::uint64_t tick, Bytes body) { return At{tick, std::move(body)}; }

// An MTrk chunk of events given at absolute ticks, which must not go
// backward; the delta times are worked out here. A gap wider than one delta
// time is bridged by rest() first, so the event still lands on its tick.
//
//   track_at({
//       at(0, time_signature(4, 2)),       // 4/4 at tick 0
//       at(960, note_on(0, 64, 100)),      // E4 at tick 960
//       at(1440, note_off(0, 64)),
//       at(1920, end_of_track()),
//   })
inline Bytes track_at(const std::vector<At>& events) {
    Bytes body;
    std::uint64_t now = 0;
    for (const At& e : events) {
        if (e.tick < now) throw std::invalid_argument("track_at: tick " + std::to_string(e.tick) + " goes backward");
        std::uint64_t gap = e.tick - now;
        if (gap > max_delta) {
            append(body, rest(gap - 1));
            gap = 1;
        }
        append(body, ev(static_cast<std::uint32_t>(gap), e.body));
        now = e.tick;
    }
    return track_of(body);
}

// A whole file: the MThd chunk, then the tracks. `division` is the 16-bit
// field as stored (a negative value is SMPTE time).
inline Bytes smf(std::uint16_t format, std::int32_t division, std::initializer_list<Bytes> tracks,
                 int declared_tracks = -1) {
    Bytes out = cat({{'M', 'T', 'h', 'd'}, be32(6), be16(format),
                     be16(static_cast<std::uint16_t>(declared_tracks < 0 ? tracks.size() : static_cast<std::size_t>(declared_tracks))),
                     be16(static_cast<std::uint16_t>(division))});
    for (const Bytes& t : tracks) append(out, t);
    return out;
}
inline Bytes smf_of(std::uint16_t format, std::int32_t division, const std::vector<Bytes>& tracks) {
    Bytes out = cat({{'M', 'T', 'h', 'd'}, be32(6), be16(format), be16(static_cast<std::uint16_t>(tracks.size())),
                     be16(static_cast<std::uint16_t>(division))});
    for (const Bytes& t : tracks) append(out, t);
    return out;
}

// A RIFF chunk: its id, its length in four little-endian bytes, its bytes,
// and a pad byte after an odd length.
inline Bytes riff_chunk(std::string_view id, const Bytes& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    Bytes out(id.begin(), id.end());
    append(out, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 24)});
    append(out, body);
    if (n % 2 == 1) out.push_back(0);
    return out;
}
// A RIFF file of form RMID around the given chunks (a MIDI file goes in
// riff_chunk("data", ...)).
inline Bytes riff_midi(std::initializer_list<Bytes> chunks) {
    Bytes body = {'R', 'M', 'I', 'D'};
    for (const Bytes& c : chunks) append(body, c);
    Bytes out = riff_chunk("RIFF", body);
    return out;
}

}  // namespace smfw
