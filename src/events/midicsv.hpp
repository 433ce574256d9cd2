#pragma once

#include <string>

#include "events/event_table.hpp"

namespace tactrel {

// The table's rows as midicsv records, one a line ending in '\n', exactly as
// Debian's midicsv writes them: fields joined by ", ", texts in double quotes
// with a double quote doubled, a backslash written twice, and bytes 0-31 and
// 127-160 as a backslash and three octal digits; bytes 161-255 stand as they
// are (Latin-1).
std::string render_records(const EventTable& table);

}  // namespace tactrel
