#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "events/event_table.hpp"
#include "events/table_file.hpp"

namespace tactrel {

// The event table as "all.csv": each row the row's midicsv record, cleaned:
// split into cells at every ", ", every double quote deleted, Latin-1 text
// bytes as UTF-8; labels 0 to K-1, K the most cells of any row, shorter rows
// ending in empty cells.
// The row code is compiled for the sinks of table_file.hpp (CsvAndTypedSinks).
template <class Sink>
void put_event_table(const EventTable& table, Sink& out);
std::string event_table_text(const EventTable& table);

}  // namespace tactrel
