#include "timing/tick_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "events/event_table.hpp"
#include "exports/notes.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"

using namespace smfw;
using testing_support::label;
using testing_support::timed;

namespace {

struct Case {
    std::int64_t tick;
    double seconds;
    const char* position;
};

void expect_conversions(const Bytes& file, std::initializer_list<Case> cases) {
    auto t = timed(file);
    for (const Case& c : cases) {
        SCOPED_TRACE("tick " + std::to_string(c.tick));
        tactrel::TimeAndPosition tp = tactrel::get_times_t_d(t->conv, c.tick);
        EXPECT_EQ(tp.t_zettai, c.seconds);
        EXPECT_EQ(label(tp.hyousi), c.position);
    }
}

// d = 480, 4/4 and 120 bpm from tick 0, the leading track ending at 7680:
// 14 bars. `more` are further tracks.
Bytes fourteen_bars(std::vector<Bytes> more = {}) {
    more.insert(more.begin(), track_at({
                                  at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                  at(0, tempo(500000)),         // 120 bpm
                                  at(7680, end_of_track()),
                              }));
    return smf_of(1, 480, more);
}

// Column 7 of a row of the note table, the pitch name.
std::string pitch_name(const std::string& note_row) {
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) at = note_row.find(',', at) + 1;
    return note_row.substr(at, note_row.find(',', at) - at);
}

}  // namespace

TEST(TickConversion, FourFourAtOneTwenty) {
    expect_conversions(fourteen_bars(), {
                                            {0, 0.0, "1.1.0"},
                                            {1920, 2.0, "2.1.0"},
                                            {2400, 2.5, "2.2.0"},
                                            {2410, 2.5104166666666665, "2.2.10"},
                                            {25000, 26.041666666666668, "14.1.40"},  // the last row is in effect
                                            {30000, 31.25, "14.11.240"},             // beats count on from bar 14
                                        });
    // When a track ends at 30000 the grid grows to hold it.
    expect_conversions(fourteen_bars({track_at({at(30000, end_of_track())})}), {{30000, 31.25, "16.3.240"}});
}

TEST(TickConversion, TimedFromTheTempoRowCountedFromTheBar) {
    expect_conversions(fourteen_bars({track_at({
                           at(2400, tempo(600000)),  // 100 bpm on beat 2 of bar 2
                           at(2400, end_of_track()),
                       })}),
                       {{2880, 3.1, "2.3.0"}, {2400, 2.5, "2.2.0"}, {3840, 4.3, "3.1.0"}});
}

TEST(TickConversion, BeatsCountOnPastTheNumerator) {
    expect_conversions(smf(1, 480, {track_at({
                                       at(0, time_signature(6, 3)),     // 6/8 at tick 0
                                       at(0, tempo(500000)),            // 120 bpm
                                       at(2000, time_signature(2, 2)),  // 2/4 cuts bar 2 short
                                       at(7680, end_of_track()),
                                   })}),
                       {{1700, 1.7708333333333333, "1.8.20"}, {2000, 2.0833333333333335, "2.1.0"}});
}

TEST(TickConversion, FloorOfTheExactQuotient) {
    // 56 / 18.666666666666668 rounds to 3.0 in doubles; the exact quotient is below 3.
    expect_conversions(smf(1, 75, {track_at({
                                      at(0, time_signature(6, 4)),  // 6/16: bar of 112 ticks, beat 18.666666666666668
                                      at(0, tempo(500000)),         // 120 bpm
                                      at(0, end_of_track()),
                                  })}),
                       {{56, 0.37333333333333335, "1.3.18"}, {112, 0.7466666666666667, "2.1.0"}});
}

TEST(TickConversion, TicksWithoutABarRowUseTheirContainingBar) {
    // The table begins with a tempo row inside bar 1: a tick before it takes
    // the first row (time runs back from it), and ticks up to bar 2 have no
    // bar row at or before them.
    expect_conversions(smf(1, 480, {track_at({
                                       at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                       at(960, tempo(500000)),       // the only tempo, inside bar 1
                                       at(3840, end_of_track()),
                                   })}),
                       {{0, -1.0, "1.1.0"}, {480, -0.5, "1.2.0"}, {1200, 0.25, "1.3.240"}, {1920, 1.0, "2.1.0"}});
    // Bar 1 at 1920 after a tempo at 0: ticks before bar 1 are in the pickup,
    // bar 0, also after the pickup's tempo row "0.1.0".
    expect_conversions(smf(1, 480, {track_at({
                                       at(0, tempo(500000)),            // 120 bpm, before any bar
                                       at(1920, time_signature(4, 2)),  // 4/4: bar 1
                                       at(1920, end_of_track()),
                                   })}),
                       {{0, 0.0, "0.1.0"}, {100, 0.10416666666666667, "0.1.100"}, {1920, 2.0, "1.1.0"},
                        {2400, 2.5, "1.2.0"}});
    // Two bars of pickup: a row labelled "-1.1.0" stands at tick 0.
    expect_conversions(smf(1, 480, {track_at({
                                        at(3840, time_signature(4, 2)),  // 4/4: bar 1
                                        at(3840, end_of_track()),
                                    }),
                                    track_at({
                                        at(0, tempo(500000)),  // 120 bpm, two bars before bar 1
                                        at(0, end_of_track()),
                                    })}),
                       {{0, 0.0, "-1.1.0"}, {2000, 2.0833333333333335, "0.1.80"}});
}

TEST(TickConversion, ClockText) {
    struct ClockCase {
        double seconds;
        const char* text;
    };
    const ClockCase cases[] = {
        {0, "0:00:00"},       {5.37, "0:05:37"},      {59.999, "0:59:99"},  {61.5, "1:01:50"},
        {125.125, "2:05:12"}, {3600.25, "60:00:25"},  {0.29, "0:00:28"},    {-0.5, "-1:59:50"},
    };
    for (const ClockCase& c : cases) EXPECT_EQ(tactrel::get_time(c.seconds), c.text) << c.seconds;
}

// The lookups by binary search give what the literal rules give, on tables
// whose ticks go backward (tempo records in later tracks): the time of the
// row in effect, and the key that spells a note, the one in force at its
// start tick.
TEST(TickConversion, LookupsMatchTheLiteralRules) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> tick(0, 4000), key(-7, 7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A bar of 3/4 is 288 ticks; keys at bars 1, 5 and 9.
        std::vector<At> conductor = {
            at(0, time_signature(3, 2)),
            at(static_cast<std::uint64_t>(tick(rng) % 2400), tempo(500000)),
        };
        std::vector<std::pair<std::int64_t, int>> keys;  // tick, key
        for (std::uint64_t bar_start : {std::uint64_t{0}, std::uint64_t{1152}, std::uint64_t{2304}}) {
            keys.emplace_back(static_cast<std::int64_t>(bar_start), key(rng));
            conductor.push_back(at(bar_start, key_signature(static_cast<std::int8_t>(keys.back().second), false)));
        }
        std::stable_sort(conductor.begin(), conductor.end(), [](const At& a, const At& b) { return a.tick < b.tick; });
        conductor.push_back(at(2400, end_of_track()));
        std::vector<Bytes> tracks = {track_at(conductor)};
        for (int tr = 0; tr < 2; ++tr) {
            std::vector<At> tempos;
            for (int k = 0; k < 6; ++k) {
                tempos.push_back(at(static_cast<std::uint64_t>(tick(rng)),
                                    tempo(static_cast<std::uint32_t>(300000 + 1000 * tick(rng)))));
            }
            std::stable_sort(tempos.begin(), tempos.end(), [](const At& a, const At& b) { return a.tick < b.tick; });
            tempos.push_back(at(4000, end_of_track()));
            tracks.push_back(track_at(tempos));
        }
        // Two notes at each tick looked up: 61 is Db only in flat keys, 63
        // D# only in sharp ones.
        std::vector<At> notes;
        for (std::uint64_t q = 0; q < 5000; q += 7) {
            notes.push_back(at(q, note_on(0, 61, 90)));
            notes.push_back(at(q, note_on(0, 63, 90)));
        }
        notes.push_back(at(5000, end_of_track()));
        tracks.push_back(track_at(notes));

        auto t = timed(smf_of(1, 96, tracks));
        const auto& rows = t->beats;
        std::vector<std::string> note_rows;
        std::istringstream note_text(tactrel::note_table_text(t->table, t->conv));
        for (std::string line; std::getline(note_text, line);) note_rows.push_back(line);
        std::size_t note_row = 1;
        for (std::int64_t q = 0; q < 5000; q += 7) {
            // Row in effect: the row before the first row with a greater tick.
            std::size_t first_greater = rows.size();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].tick > q) {
                    first_greater = i;
                    break;
                }
            }
            std::size_t j = first_greater == 0 ? 0 : first_greater - 1;
            double expected = rows[j].t_zettai + 60.0 / rows[j].tempo * (static_cast<double>(q - rows[j].tick) / 96);
            ASSERT_EQ(tactrel::get_times_t_d(t->conv, q).t_zettai, expected) << "tick " << q;
            // Key: the one in force at q, whatever the rows' order.
            std::int64_t chou = 0;
            for (const auto& [key_tick, k] : keys) {
                if (key_tick <= q) chou = k;
            }
            const char* names[2] = {chou < 0 ? "Db" : "C#", chou > 0 ? "D#" : "Eb"};
            for (const char* name : names) {
                ASSERT_LT(note_row, note_rows.size());
                ASSERT_EQ(pitch_name(note_rows[note_row]), name) << "tick " << q << ", key " << chou;
                ++note_row;
            }
        }
    }
}
