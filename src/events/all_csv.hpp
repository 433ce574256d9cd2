#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "events/frame_columns.hpp"
#include "events/text_chunks.hpp"

namespace tactrel {

// The event table as "all.csv": each row the row's midicsv record, cleaned:
// split into cells at every ", ", every double quote deleted, Latin-1 text
// bytes as UTF-8; labels 0 to K-1, K the most cells of any row, shorter rows
// ending in empty cells.
// The row code is compiled for the sinks of table_file.hpp (CsvAndTypedSinks).
template <class Sink>
void put_event_table(const EventTable& table, Sink& out);
std::string event_table_text(const EventTable& table);

// The cells of the table's widest row: the columns of all.csv.
std::size_t widest_row(const EventTable& table);

// The same rows into the file of `head` (a table text with a file, its
// header settings made): the header line through `head`, then the rows
// formatted by `chunks` side by side and written in order. `columns` is
// the table's widest_row(), found by the caller, where it has the time.
void write_event_table(const EventTable& table, std::size_t columns, TableText& head, TextChunks& chunks);

// The same rows into `frame` (frame_columns.hpp), chunks of `chunk_rows`
// event rows side by side on up to `threads` threads.
void put_event_columns(const EventTable& table, FrameColumns& frame, std::size_t threads, std::size_t chunk_rows);

}  // namespace tactrel
