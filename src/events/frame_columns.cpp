/*
 * Writes a table's cells into per-column arrays, either one row at a time through ColumnSink or in
 * parallel chunks that are merged afterwards. Each sink call takes the next column of the row,
 * appends to the array that column's kind uses, and throws Error on a mismatch. all.csv's further
 * fields widen the frame and pad earlier rows with empty cells. Text-like cells store a number
 * into the column's TextList, which reuses the last text, one met at the same address, or one
 * found by hash. fill_in_chunks fills presized arrays chunk by chunk and then appends each chunk's
 * texts, shifting its numbers; fit_rows gives back unused room.
 */
#include "events/frame_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "error.hpp"
#include "numbers.hpp"

namespace tactrel {

// The header promises callers of clock_chars and position_chars that max_cell_chars is room
// enough, and this keeps the buffer sizes used below within that bound.
static_assert(max_time_chars <= max_cell_chars && max_position_chars <= max_cell_chars);

// Texts are stored back to back, so text i spans ends[i-1] to ends[i] and its number is its index.
// An empty text adds an end equal to the one before.
std::size_t TextList::add(std::string_view text) {
    chars.insert(chars.end(), text.begin(), text.end());
    ends.push_back(chars.size());
    return ends.size() - 1;
}

namespace {

// FNV-1a: the texts kept are short.
std::size_t text_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    // The final xor folds high bits into low ones, because callers mask the hash to a power-of-two
    // table size.
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

std::size_t TextList::number_of(std::string_view text, bool keep) {
    std::size_t n = size();
    // The cheapest check comes first: a row that repeats the text just listed gets its number
    // without hashing.
    if (n > 0 && at(n - 1) == text) return n - 1;
    // Without keep, any text unequal to the last one is listed anew, so clocks never enter the
    // hash table.
    if (!keep) return add(text);
    constexpr std::size_t met_slots = 64;
    if (met.empty()) met.resize(met_slots);
    // The slot is chosen by the text's address and length, not its contents, so a constant text
    // held by the row code lands on the same one of the 64 slots each time.
    Met& m = met[(reinterpret_cast<std::uintptr_t>(text.data()) >> 3 ^ text.size()) & (met_slots - 1)];
    // Contents are compared again because the same address and size may now hold another text, and
    // the number must still be in range.
    if (m.data == text.data() && m.size == text.size() && m.number < n && at(m.number) == text) return m.number;
    std::size_t number = kept_number(text);
    // The slot is overwritten whether the text was found or listed anew.
    m = Met{text.data(), text.size(), number};
    return number;
}

std::size_t TextList::kept_number(std::string_view text) {
    // Texts are kept by their contents up to a bound, at most half the
    // table's slots in use; a column of ever new texts lists the rest anew.
    constexpr std::size_t most_slots = std::size_t{1} << 17;
    // The table grows before it would pass half full. For example, 64 slots with 32 kept gives
    // 2*33 > 64, so it doubles to 128 and each entry is reinserted by linear probing. Growth stops
    // at 2^17 slots.
    if (2 * (kept_count + 1) > kept.size() && kept.size() < most_slots) {
        std::vector<std::uint32_t> before = std::move(kept);
        kept.assign(std::max<std::size_t>(64, 2 * before.size()), 0);
        for (std::uint32_t e : before) {
            if (e == 0) continue;
            std::size_t h = text_hash(at(e - 1)) & (kept.size() - 1);
            while (kept[h] != 0) h = (h + 1) & (kept.size() - 1);
            kept[h] = e;
        }
    }
    const std::size_t mask = kept.size() - 1;
    for (std::size_t h = text_hash(text) & mask;; h = (h + 1) & mask) {
        std::uint32_t e = kept[h];
        if (e == 0) {
            std::size_t made = add(text);
            // Once the table is at its bound and half full, or a number no longer fits 32 bits,
            // new texts are still listed but not kept, so later equal texts get new numbers.
            if (2 * (kept_count + 1) <= kept.size() && made < UINT32_MAX) {
                // Entries hold number + 1 so that 0 can mark a free slot.
                kept[h] = static_cast<std::uint32_t>(made + 1);
                ++kept_count;
            }
            return made;
        }
        // The probe always reaches a free slot because insertions keep the table at most half
        // full.
        if (at(e - 1) == text) return e - 1;
    }
}

FrameKind frame_kind(const Column& column) {
    switch (column.kind) {
        // Only integer columns that may be empty get a mask; the other kinds mark empty cells
        // inside their own values.
        case ColumnKind::integer: return column.may_be_empty ? FrameKind::nullable_integer : FrameKind::integer;
        case ColumnKind::real: return FrameKind::real;
        case ColumnKind::text: return FrameKind::text;
        case ColumnKind::position: return FrameKind::position;
        case ColumnKind::clock: return FrameKind::clock;
    }
    return FrameKind::text;
}

namespace {

FrameColumn frame_column(std::string name, FrameKind kind) {
    FrameColumn c;
    c.name = std::move(name);
    c.kind = kind;
    return c;
}

constexpr std::string_view tag_name(CellTag tag) {
    constexpr std::string_view names[] = {"an empty cell", "an integer", "a double", "a text",
                                          "a position",    "a clock",    "the row's end"};
    // The array is indexed by the tag's value, so its order must follow CellTag's enumerators.
    return names[static_cast<std::size_t>(tag)];
}

[[noreturn]] void misfit_row(const FrameColumns& frame, std::string_view what) {
    // frame.rows counts the completed rows, so it is the 0-based index of the row being written.
    throw Error("the " + std::string(frame.table->sheet) + " table's row " + std::to_string(frame.rows) + " " +
                std::string(what));
}

// A further field of all.csv without a value.
void put_no_field(FrameColumn& c) {
    c.tags.push_back(CellTag::empty);
    // The 0 keeps the integers array at one entry per row, even where the tag says empty.
    c.integers.push_back(0);
}

// all.csv's further fields up to `columns` cells a row, the rows before
// without them.
void widen(FrameColumns& frame, std::size_t columns) {
    while (frame.columns.size() < columns) {
        // Named by their field's number in the record: track, tick and type are 0 to 2.
        FrameColumn c = frame_column("field" + std::to_string(frame.columns.size() - frame.leading), FrameKind::field);
        // Giving a late-added column room for most_rows keeps it from moving later, like the
        // columns given room at the header.
        if (frame.most_rows > 0) {
            reserve_large(c.tags, frame.most_rows);
            reserve_large(c.integers, frame.most_rows);
        }
        // Rows written before this column existed get empty cells, so every column holds
        // frame.rows entries.
        c.tags.assign(frame.rows, CellTag::empty);
        c.integers.assign(frame.rows, 0);
        frame.columns.push_back(std::move(c));
    }
}

// Room for n cells in `cells`, growing as a vector grows where it has to.
template <class Cells>
void make_room(Cells& cells, std::size_t n) {
    // Growing to at least double keeps repeated calls amortized, as a vector's own growth would.
    if (n > cells.capacity()) reserve_large(cells, std::max(n, 2 * cells.capacity()));
}

// Room for `rows` rows in every column, so that rows up to them are
// written into memory of that size, never moved.
void reserve_rows(FrameColumns& frame, std::size_t rows) {
    for (FrameColumn& c : frame.columns) {
        switch (c.kind) {
            // A nullable column also needs its mask sized, then falls through to size its values.
            case FrameKind::nullable_integer: make_room(c.missing, rows); [[fallthrough]];
            case FrameKind::integer:
            case FrameKind::text:
            case FrameKind::position:
            case FrameKind::clock: make_room(c.integers, rows); break;
            case FrameKind::real: make_room(c.reals, rows); break;
            case FrameKind::field:
                make_room(c.tags, rows);
                make_room(c.integers, rows);
                break;
        }
    }
}

// Text numbers share the int64 array with integer values.
void put_number(FrameColumn& c, std::size_t number) { c.integers.push_back(static_cast<std::int64_t>(number)); }

}  // namespace

FrameColumns frame_columns(const TableDescription& table, std::span<const Column> leading) {
    FrameColumns frame;
    frame.table = &table;
    // Leading columns come first, so table column j sits at index leading + j.
    for (const Column& c : leading) frame.columns.push_back(frame_column(std::string(c.name), frame_kind(c)));
    for (const Column& c : table.columns) frame.columns.push_back(frame_column(std::string(c.name), frame_kind(c)));
    frame.leading = leading.size();
    // own counts the cells every row must fill; the further fields past it are optional per row.
    frame.own = frame.columns.size();
    return frame;
}

void ColumnSink::header(std::size_t columns) {
    // Widening happens before the reservation so that the further fields get room too.
    if (frame.table->further_fields) widen(frame, frame.leading + columns);
    if (frame.most_rows == 0) return;
    reserve_rows(frame, frame.most_rows);
    // This is called only once every column exists and has its room, so the owner touches the
    // final arrays.
    if (frame.given_room) frame.given_room(frame.room_context, frame);
}

FrameColumn& ColumnSink::further_column() {
    if (!frame.table->further_fields) {
        // A table without further fields accepts no cell past its last column.
        misfit_row(frame, "has more cells than its " + std::to_string(frame.own) + " columns");
    }
    // widen adds columns up to this cell's index and pads earlier rows with empty cells; at then
    // moves past the cell.
    widen(frame, at + 1);
    return frame.columns[at++];
}

void ColumnSink::misfit(CellTag tag) {
    // at has already moved past the misfit cell's column, hence at - 1.
    misfit_row(frame, "holds " + std::string(tag_name(tag)) + " in its column " + frame.columns[at - 1].name);
}

void ColumnSink::other_integer(FrameColumn& c, std::int64_t v) {
    switch (c.kind) {
        case FrameKind::integer: c.integers.push_back(v); return;
        case FrameKind::nullable_integer:
            c.integers.push_back(v);
            c.missing.push_back(0);
            return;
        case FrameKind::real: c.reals.push_back(static_cast<double>(v)); return;
        case FrameKind::text: {
            // A number in a text column (the mode's 0 before the first key)
            // is its text as the tables write it.
            char digits[max_int_chars];
            auto n = static_cast<std::size_t>(write_int(digits, v) - digits);
            put_number(c, c.texts.number_of(std::string_view(digits, n), true));
            return;
        }
        case FrameKind::field:
            c.tags.push_back(CellTag::integer);
            c.integers.push_back(v);
            return;
        case FrameKind::position:
        case FrameKind::clock: break;
    }
    misfit(CellTag::integer);
}

void ColumnSink::other_real(FrameColumn& c, double v) {
    switch (c.kind) {
        case FrameKind::real: c.reals.push_back(v); return;
        case FrameKind::text: {
            char digits[max_double_chars];
            auto n = static_cast<std::size_t>(write_double(digits, v) - digits);
            put_number(c, c.texts.number_of(std::string_view(digits, n), true));
            return;
        }
        case FrameKind::field: {
            std::int64_t bits;
            // The double's bits go into the int64 array unchanged; the real tag says how to read
            // them back.
            std::memcpy(&bits, &v, sizeof bits);
            c.tags.push_back(CellTag::real);
            c.integers.push_back(bits);
            return;
        }
        default: break;
    }
    misfit(CellTag::real);
}

void ColumnSink::text(std::string_view utf8) {
    FrameColumn& c = next_column();
    if (c.kind == FrameKind::text) return put_number(c, c.texts.number_of(utf8, true));
    if (c.kind == FrameKind::field) {
        c.tags.push_back(CellTag::text);
        return put_number(c, c.texts.number_of(utf8, true));
    }
    misfit(CellTag::text);
}

void ColumnSink::position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
    FrameColumn& c = next_column();
    if (c.kind != FrameKind::position) misfit(CellTag::position);
    std::int64_t* last = c.last_position;
    // The texts.size() guard matters because last_position starts at zeros before anything is
    // listed.
    if (c.texts.size() > 0 && last[0] == bar && last[1] == beat && last[2] == offset) {
        return put_number(c, c.texts.size() - 1);
    }
    char chars[max_position_chars];
    // Positions are never kept by contents, so any position other than the last is listed anew.
    put_number(c, c.texts.add(std::string_view(chars, position_chars(chars, bar, beat, offset))));
    last[0] = bar, last[1] = beat, last[2] = offset;
}

void ColumnSink::clock(double seconds) {
    FrameColumn& c = next_column();
    if (c.kind != FrameKind::clock) misfit(CellTag::clock);
    char chars[max_time_chars];
    // keep is false, so a clock reuses a number only when it equals the previous row's clock.
    put_number(c, c.texts.number_of(std::string_view(chars, clock_chars(chars, seconds)), false));
}

void ColumnSink::other_empty(FrameColumn& c) {
    switch (c.kind) {
        case FrameKind::nullable_integer:
            c.integers.push_back(0);
            c.missing.push_back(1);
            return;
        // NaN marks an empty real cell, so a real column needs no mask.
        case FrameKind::real: c.reals.push_back(std::numeric_limits<double>::quiet_NaN()); return;
        // The empty text is kept by contents like any other, so empty cells share one number.
        case FrameKind::text: return put_number(c, c.texts.number_of({}, true));
        case FrameKind::field: return put_no_field(c);
        default: break;
    }
    misfit(CellTag::empty);
}

void ColumnSink::end_short_row() {
    // A row must fill at least the own columns; the further fields it lacks are padded with empty
    // cells.
    if (at < frame.own) misfit_row(frame, "has " + std::to_string(at) + " cells of " + std::to_string(frame.own));
    for (; at < frame.columns.size(); ++at) put_no_field(frame.columns[at]);
    ++frame.rows;
    at = 0;
}

void add_rows(FrameColumns& frame, const TypedRows& run) {
    ColumnSink sink{frame};
    // Widening to the run's widest record first lets reserve_rows cover every column.
    if (frame.table->further_fields) widen(frame, frame.leading + run.columns);
    // Room for the whole run is made up front, so replaying appends without reallocating.
    reserve_rows(frame, frame.rows + run.rows);
    replay_rows(run.bytes, sink);
}

void for_each_chunk(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    std::exception_ptr failure;
    auto run = [&] {
        // After a failure, threads stop claiming indexes; chunks already running still finish.
        while (!failed.load(std::memory_order_relaxed)) {
            // Each index is claimed atomically, so it runs exactly once whatever the thread count.
            std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                // Only the first exception is kept; later ones are dropped.
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    // The calling thread is one of the workers, so at most threads - 1 helpers start, and never
    // more than count - 1.
    for (std::size_t t = 1; t < std::min(threads, count); ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer threads: the ones there are take every chunk
        }
    }
    run();
    for (std::thread& t : helpers) t.join();
    // The rethrow comes after every helper has joined, so no thread still uses the captured
    // locals.
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Whether a column's cells hold numbers of its listed texts (a field's
// where its tag says text).
bool lists_texts(FrameKind kind) {
    return kind == FrameKind::text || kind == FrameKind::position || kind == FrameKind::clock ||
           kind == FrameKind::field;
}

// Cells from a chunk's column into the table's, from row `at` on.
template <class Cells>
void put_cells(const Cells& from, Cells& to, std::size_t at) {
    // This is a raw copy, so the destination must already hold at + from.size() cells;
    // size_for_chunks sizes it.
    if (!from.empty()) std::memcpy(to.data() + at, from.data(), from.size() * sizeof(*from.data()));
}

// The columns of one chunk's rows: the table's columns, empty, their texts
// listed anew.
void start_chunk(FrameColumns& local, const FrameColumns& frame) {
    // A reused local of the same width keeps its arrays' capacity; only one of another width is
    // rebuilt.
    if (local.columns.size() != frame.columns.size()) {
        local = FrameColumns{};
        local.table = frame.table;
        local.leading = frame.leading;
        local.own = frame.own;
        for (const FrameColumn& c : frame.columns) {
            local.columns.push_back(FrameColumn{});
            local.columns.back().name = c.name;
            local.columns.back().kind = c.kind;
        }
    }
    local.rows = 0;
    for (FrameColumn& c : local.columns) {
        c.integers.clear(), c.reals.clear(), c.missing.clear(), c.tags.clear();
        // Each chunk numbers its texts from 0, and join_chunk_texts later shifts them.
        c.texts = TextList{};
        std::fill(std::begin(c.last_position), std::end(c.last_position), 0);
    }
}

// Every column of `frame` sized for `rows` rows, the new cells untouched:
// each chunk's thread is the first to write its rows.
void size_for_chunks(FrameColumns& frame, std::size_t rows) {
    for (FrameColumn& c : frame.columns) {
        switch (c.kind) {
            // FrameAllocator's resize leaves the new cells unwritten until each chunk copies its
            // rows in.
            case FrameKind::nullable_integer: c.missing.resize(rows); [[fallthrough]];
            case FrameKind::integer:
            case FrameKind::text:
            case FrameKind::position:
            case FrameKind::clock: c.integers.resize(rows); break;
            case FrameKind::real: c.reals.resize(rows); break;
            case FrameKind::field:
                c.tags.resize(rows);
                c.integers.resize(rows);
                break;
        }
    }
}

// Column `c`'s texts of each chunk after those of the chunks before it, in
// chunk order, and the numbers of them in each chunk's rows (rows
// base + first_rows[i] on) moved by as many.
void join_chunk_texts(FrameColumn& c, std::vector<TextList*>& chunk_texts, std::span<const std::size_t> first_rows,
                      std::size_t base, std::size_t threads) {
    const std::size_t count = chunk_texts.size();
    std::vector<std::size_t> text_base(count + 1), char_base(count + 1);
    // These are prefix sums. A column already holding 2 texts, with chunks of 3 and 4, gives
    // text_base {2, 5, 9}, so chunk 1's text 0 becomes 5.
    text_base[0] = c.texts.size(), char_base[0] = c.texts.chars.size();
    for (std::size_t i = 0; i < count; ++i) {
        text_base[i + 1] = text_base[i] + chunk_texts[i]->size();
        char_base[i + 1] = char_base[i] + chunk_texts[i]->chars.size();
    }
    c.texts.chars.resize(char_base[count]);
    c.texts.ends.resize(text_base[count]);
    // The kept table and the met cache are dropped, so later number_of calls on this column start
    // keeping texts from scratch.
    c.texts.kept.clear(), c.texts.kept_count = 0, c.texts.met.clear();
    for_each_chunk(count, threads, [&](std::size_t i) {
        TextList& t = *chunk_texts[i];
        put_cells(t.chars, c.texts.chars, char_base[i]);
        std::size_t* ends = c.texts.ends.data() + text_base[i];
        // A chunk's ends are relative to its own chars, so they move by the chars placed before
        // it.
        for (std::size_t k = 0; k < t.ends.size(); ++k) ends[k] = t.ends[k] + char_base[i];
        // The chunk's texts are freed once copied.
        t = TextList{};
        auto moved = static_cast<std::int64_t>(text_base[i]);
        std::int64_t* cells = c.integers.data();
        std::size_t from = base + first_rows[i], to = base + first_rows[i + 1];
        if (c.kind != FrameKind::field) {
            for (std::size_t r = from; r < to; ++r) cells[r] += moved;
        } else {
            // In a field column only text-tagged cells hold text numbers; integers and real bits
            // must stay unchanged.
            for (std::size_t r = from; r < to; ++r) cells[r] += c.tags[r] == CellTag::text ? moved : 0;
        }
    });
}

}  // namespace

void fill_in_chunks(FrameColumns& frame, std::span<const std::size_t> first_rows, std::size_t threads,
                    const std::function<void(std::size_t chunk, ColumnSink& sink)>& fill) {
    // first_rows holds count + 1 boundaries, so an empty span means no chunks.
    const std::size_t count = first_rows.empty() ? 0 : first_rows.size() - 1;
    const std::size_t base = frame.rows;
    // first_rows is relative to the existing rows. For example, base 100 and first_rows {0, 40,
    // 90} make 190 rows.
    const std::size_t rows = base + (count == 0 ? 0 : first_rows.back());
    // Every column is sized before any thread writes, so threads fill disjoint ranges of arrays
    // that never reallocate.
    size_for_chunks(frame, rows);

    // The chunks, each into columns of its thread's own and then into its
    // rows of the table; its texts kept apart.
    const std::size_t width = frame.columns.size();
    std::vector<std::vector<TextList>> chunk_texts(count);
    std::mutex m;
    // Finished chunks return their local columns to this pool, so a later chunk reuses their
    // capacity.
    std::vector<std::unique_ptr<FrameColumns>> spare;
    for_each_chunk(count, threads, [&](std::size_t i) {
        std::unique_ptr<FrameColumns> local;
        {
            std::lock_guard<std::mutex> lock(m);
            if (!spare.empty()) local = std::move(spare.back()), spare.pop_back();
        }
        if (!local) local = std::make_unique<FrameColumns>();
        start_chunk(*local, frame);
        ColumnSink sink{*local};
        fill(i, sink);
        std::size_t planned = first_rows[i + 1] - first_rows[i];
        // A chunk that wrote other rows or widened its columns would overrun its neighbours'
        // ranges or lose cells, so it throws instead.
        if (local->rows != planned || local->columns.size() != width) {
            misfit_row(frame, "is in a chunk of " + std::to_string(local->rows) + " rows and " +
                                  std::to_string(local->columns.size()) + " columns, planned " +
                                  std::to_string(planned) + " and " + std::to_string(width));
        }
        std::size_t at = base + first_rows[i];
        // Only text-listing columns get their list moved here; the others keep an empty TextList.
        chunk_texts[i].resize(width);
        for (std::size_t j = 0; j < width; ++j) {
            FrameColumn& from = local->columns[j];
            FrameColumn& to = frame.columns[j];
            put_cells(from.integers, to.integers, at);
            put_cells(from.reals, to.reals, at);
            put_cells(from.missing, to.missing, at);
            put_cells(from.tags, to.tags, at);
            if (lists_texts(from.kind)) chunk_texts[i][j] = std::move(from.texts);
        }
        std::lock_guard<std::mutex> lock(m);
        spare.push_back(std::move(local));
    });

    // Texts are joined column by column after every chunk is copied, in chunk order, so the
    // numbers match those of a single sink.
    for (std::size_t j = 0; j < width && count > 0; ++j) {
        if (!lists_texts(frame.columns[j].kind)) continue;
        std::vector<TextList*> texts;
        for (std::vector<TextList>& chunk : chunk_texts) texts.push_back(&chunk[j]);
        join_chunk_texts(frame.columns[j], texts, first_rows, base, threads);
    }
    // frame.rows is set only after every chunk and every join has completed.
    frame.rows = rows;
}

namespace {

template <class Cells>
void fit(Cells& cells) {
    // A column shrinks only with at least 2 MiB unused and under a quarter of its capacity in use.
    // For example, 8-byte cells with capacity 1,000,000 and 200,000 used leave 6.4 MB unused, so
    // the column shrinks.
    constexpr std::size_t far_below = std::size_t{1} << 21;  // bytes of room unused
    if ((cells.capacity() - cells.size()) * sizeof(*cells.data()) >= far_below && cells.size() < cells.capacity() / 4) {
        cells.shrink_to_fit();
    }
}

}  // namespace

void fit_rows(FrameColumns& frame) {
    for (FrameColumn& c : frame.columns) {
        fit(c.integers);
        fit(c.reals);
        fit(c.missing);
        fit(c.tags);
    }
}

std::size_t clock_chars(char* out, double seconds) {
    // The count of chars written comes from the end pointer that write_time returns.
    return static_cast<std::size_t>(write_time(out, seconds) - out);
}

std::size_t position_chars(char* out, std::int64_t bar, std::int64_t beat, std::int64_t offset) {
    return static_cast<std::size_t>(write_position(out, bar, beat, offset) - out);
}

}  // namespace tactrel
