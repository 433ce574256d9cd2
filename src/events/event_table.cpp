/*
 * Builds the event table in file order and decodes typed values back out of it. Every add_* call
 * ends in add_row, which appends a type, a tick and a reference. For meta and sysex rows, the
 * reference is the offset of a record appended to data_, and the accessors decode that record.
 * track_starts_ records each Start_track row so that track_of can search it.
 */
#include "events/event_table.hpp"

#include <algorithm>

#include "error.hpp"

namespace tactrel {

void EventTable::reserve(std::size_t rows, std::size_t data_bytes) {
    reserve_large(types_, rows);
    reserve_large(narrow_ticks_, rows);
    reserve_large(refs_, rows);
    data_.reserve(data_bytes);
}

void EventTable::push_wide_tick(std::int64_t t) {
    if (!wide_) {
        // The capacity planned for the narrow column carries over. The copy keeps every earlier
        // tick at its row. Assigning {} frees the narrow memory, and wide_ stays true, so all
        // later ticks land here.
        wide_ticks_.reserve(narrow_ticks_.capacity());
        wide_ticks_.assign(narrow_ticks_.begin(), narrow_ticks_.end());
        narrow_ticks_ = {};
        wide_ = true;
    }
    wide_ticks_.push_back(t);
}

void EventTable::add_header(const Header& h) {
    header_ = h;
    add_row(RecordType::Header, 0, 0);
}

void EventTable::add_start_track() {
    track_starts_.push_back(rows());
    add_row(RecordType::Start_track, 0, 0);
}

void EventTable::add_end_track(std::int64_t tick) { add_row(RecordType::End_track, tick, 0); }

void EventTable::add_end_of_file() { add_row(RecordType::End_of_file, 0, 0); }

void EventTable::add_data(RecordType type, std::int64_t tick, std::uint8_t meta_type,
                          std::span<const std::uint8_t> data) {
    // Offsets are 32 bits: only files of gigabytes of meta and sysex data
    // come near it.
    std::size_t at = data_.size();
    // The 5 covers the type byte and the four length bytes, so the whole record stays addressable
    // by a 32-bit offset in refs_.
    if (at + 5 + data.size() > UINT32_MAX) throw Error("the file holds more than 4 GiB of meta and sysex data");
    auto length = static_cast<std::uint32_t>(data.size());
    data_.push_back(meta_type);
    // The length is written in host byte order, and data_bytes reads it back the same way through
    // memcpy.
    const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
    data_.insert(data_.end(), length_bytes, length_bytes + 4);
    data_.insert(data_.end(), data.begin(), data.end());
    add_row(type, tick, static_cast<std::uint32_t>(at));
}

std::span<const std::uint8_t> EventTable::data_bytes(std::size_t r) const {
    const std::uint8_t* at = data_.data() + refs_[r];
    std::uint32_t length = 0;
    std::memcpy(&length, at + 1, 4);
    return {at + 5, length};
}

std::uint32_t EventTable::tempo(std::size_t r) const {
    auto d = data_bytes(r);
    return std::uint32_t{d[0]} << 16 | std::uint32_t{d[1]} << 8 | d[2];
}

Meter EventTable::meter(std::size_t r) const {
    auto d = data_bytes(r);
    return Meter{d[0], d[1], d[2], d[3]};
}

KeySignature EventTable::key(std::size_t r) const {
    auto d = data_bytes(r);
    return KeySignature{static_cast<std::int8_t>(d[0]), d[1] != 0};
}

std::size_t EventTable::track_of(std::size_t r) const {
    // upper_bound counts the Start_track rows at or before r. With starts {1, 5}, row 0 gives 0,
    // row 3 gives 1 and row 5 gives 2.
    return static_cast<std::size_t>(std::upper_bound(track_starts_.begin(), track_starts_.end(), r) -
                                    track_starts_.begin());
}

}  // namespace tactrel
