#include "events/records.hpp"

#include <cstring>

#include "numbers.hpp"

namespace tactrel {
namespace {

// Each name in 24 bytes, so that it is copied in one fixed-size move.
struct ChannelName {
    char text[24];
    std::size_t size;
};
constexpr ChannelName channel_names[] = {{"Note_off_c", 10},         {"Note_on_c", 9},  {"Poly_aftertouch_c", 17},
                                         {"Control_c", 9},           {"Program_c", 9},  {"Channel_aftertouch_c", 20},
                                         {"Pitch_bend_c", 12}};

}  // namespace

char* write_channel_record(char* p, std::size_t track, std::int64_t tick, std::uint32_t message,
                           std::string_view sep) {
    unsigned status = (message >> 16) & 0xFF, d1 = (message >> 8) & 0xFF, d2 = message & 0xFF;
    // The separator is one or two characters; both are copied, the room
    // holds them.
    const char sep_chars[2] = {sep[0], sep.size() > 1 ? sep[1] : '\0'};
    auto put_sep = [&] {
        std::memcpy(p, sep_chars, 2);
        p += sep.size();
    };
    p = write_int(p, static_cast<std::int64_t>(track));
    put_sep();
    p = write_int(p, tick);
    put_sep();
    const ChannelName& name = channel_names[(status >> 4) - 8];
    std::memcpy(p, name.text, sizeof name.text);
    p += name.size;
    put_sep();
    p = write_int(p, status & 0x0F);
    put_sep();
    // A pitch bend's two bytes are one 14-bit value, least significant first.
    if (status >= 0xE0) return write_int(p, d1 | (d2 << 7));
    p = write_int(p, d1);
    if (kind_of(channel_record_type(static_cast<std::uint8_t>(status))).min_length == 1) return p;
    put_sep();
    return write_int(p, d2);
}

}  // namespace tactrel
