#pragma once

#include <cstdint>
#include <span>

#include "events/event_table.hpp"

namespace tactrel {

// Reads a Standard MIDI File's bytes into the event table, each event
// decoded once. Throws Error naming the track and byte offset for a
// malformed file; never reads outside `file`.
EventTable midi_to_csv(std::span<const std::uint8_t> file);

}  // namespace tactrel
