// A field that a stage reads and cannot use ends the run with a message
// naming its row, its field and the record type.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "exports/notes.hpp"
#include "support/records.hpp"

namespace {

// The message of the Error that stages 4 to 8 give for these records.
std::string stage_error(const std::string& records) {
    try {
        auto t = testing_support::timed(records);
        tactrel::note_table_text(t->table, t->conv);
    } catch (const tactrel::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(StageErrors, AnUnusableFieldNamesItsRow) {
    const std::string head = "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n";
    struct Case {
        const char* name;
        std::string records;
        std::string message;
    };
    std::vector<Case> cases = {
        {"tempo not a whole number", head + "1, 0, Tempo, fast\n1, 0, End_track\n",
         "row 2: field 3 of Tempo is not a whole number (\"fast\")"},
        {"time signature field missing", head + "1, 0, Time_signature, 4\n1, 0, End_track\n",
         "row 2: field 4 of Time_signature is not a whole number (\"\")"},
        {"division missing", "0, 0, Header, 1, 1\n1, 0, End_track\n",
         "row 0: field 5 of Header is not a whole number (\"\")"},
        {"key not a whole number", head + "1, 0, Key_signature, two, major\n1, 0, End_track\n",
         "row 2: field 3 of Key_signature is not a whole number (\"two\")"},
        {"note channel out of range", head + "1, 0, Note_on_c, 16, 60, 90\n1, 9, End_track\n",
         "row 2: note 60 on channel 16 is out of range"},
        {"note pitch not a whole number", head + "1, 0, Note_on_c, 0, 60, 90\n1, 5, Note_off_c, 0, C4, 0\n"
         "1, 9, End_track\n",
         "row 3: field 4 of Note_off_c is not a whole number (\"C4\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stage_error(c.records), c.message);
    }
}
