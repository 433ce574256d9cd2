// A record that a stage cannot use ends the run with a message naming its
// row (or, for the header's division, the value), whether the reader or a
// hand-made event table brought it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conversion.hpp"
#include "error.hpp"
#include "events/event_table.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"

using namespace smfw;

namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tactrel::Error& e) {
        return e.what();
    }
    return "no error";
}

std::string convert_error(const Bytes& file) {
    testing_support::TempDir dir;
    return error_of([&] { tactrel::convert(file, dir.path + "/data"); });
}

// The stages 4 to 6 on a hand-made table of records.
std::string table_error(const std::string& records) {
    return error_of([&] {
        tactrel::EventTable t = tactrel::clean_records(records);
        tactrel::convert_time_column(t);
        tactrel::BarGrid grid = tactrel::build_bar_grid(t);
        tactrel::build_beats_and_tempo(t, grid);
    });
}

}  // namespace

TEST(StageErrors, NameTheRecordThatCannotBeUsed) {
    const Bytes eot = ev(0, end_of_track());
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"division of 0", convert_error(smf(1, 0, {track({eot})})),
         "the division is 0: bars need a positive number of ticks per quarter note"},
        {"SMPTE division", convert_error(smf(1, -6360, {track({eot})})),
         "the division is -6360 (SMPTE time code): bars need a positive number of ticks per quarter note"},
        {"tempo of 0", convert_error(smf(1, 96, {track({ev(0, tempo(0)), eot})})),
         "row 2: Tempo of 0 microseconds per quarter note cannot time the file"},
        {"only bars of 0 ticks", convert_error(smf(1, 96, {track({ev(0, time_signature(1, 40)), eot})})),
         "no bar could be laid out: every time signature of the leading track gives bars of 0 ticks"},
        {"time not a whole number",
         table_error("0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, soon, Tempo, 500000\n"),
         "row 2: time \"soon\" is not a whole number"},
        {"field not a whole number",
         table_error("0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 0, Tempo, fast\n1, 0, End_track\n"),
         "row 2: field 3 of Tempo is not a whole number (\"fast\")"},
        {"field missing", table_error("0, 0, Header, 1, 1\n1, 0, End_track\n"),
         "row 0: field 5 of Header is not a whole number (\"\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message, c.expected);
    }
}
