#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "events/event_table.hpp"

namespace tactrel::midi {

// Reads a whole file into memory. Throws Error with the system's reason when
// the file cannot be opened or read.
std::vector<std::uint8_t> read_file(const std::string& path);

// Renders a Standard MIDI File as records in the midicsv text form, one record
// a line, each line ending in '\n'. Text bytes 161-255 stand as they are
// (Latin-1), exactly as midicsv writes them. Throws Error naming the track and
// byte offset for a malformed file; never reads outside `file`.
std::string render_records(std::span<const std::uint8_t> file);

// The same records written straight into the event table: the rows exactly
// as clean_records(render_records(file)) gives them, with the tick column
// already converted. Throws as render_records does.
EventTable render_table(std::span<const std::uint8_t> file);

}  // namespace tactrel::midi
