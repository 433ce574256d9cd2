// Python's small objects (the str of every position and clock) in huge
// pages. The interpreter takes its small objects from arenas of 1 MiB,
// each mapped on its own in pages of 4 KiB; a table of a million notes
// makes two million strs, and the first touch of each of their pages is a
// large part of a read. Here two arenas share a 2 MiB block advised for a
// huge page, which faults once for both of them.

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>
#include <unordered_map>
#include <vector>

#include "large_buffers.hpp"
#include "python/binding.hpp"

namespace tactrel::python {

namespace {

constexpr std::size_t arena_bytes = std::size_t{1} << 20;
constexpr std::size_t block_bytes = 2 * arena_bytes;

struct HugeArenas {
    PyObjectArenaAllocator before{};
    // Blocks mapped ahead of a table's strs (map_arenas_ahead), until
    // let go of: those whose arenas were never taken are given back then.
    std::vector<std::uintptr_t> ahead;
    // Each block's arenas in use: bit 0 its first, bit 1 its second.
    std::unordered_map<std::uintptr_t, unsigned> used;
    // Arenas that were free when noted; checked against `used` when taken.
    std::vector<std::uintptr_t> free_halves;
};

unsigned half_bit(std::uintptr_t arena) { return (arena & arena_bytes) != 0 ? 2u : 1u; }

void* take_arena(void* context, std::size_t size) {
    auto* a = static_cast<HugeArenas*>(context);
    if (size != arena_bytes) return a->before.alloc(a->before.ctx, size);
    while (!a->free_halves.empty()) {
        std::uintptr_t arena = a->free_halves.back();
        a->free_halves.pop_back();
        auto block = a->used.find(arena & ~(block_bytes - 1));
        if (block != a->used.end() && !(block->second & half_bit(arena))) {
            block->second |= half_bit(arena);
            return reinterpret_cast<void*>(arena);
        }
    }
    void* block = nullptr;
    try {
        block = allocate_large(block_bytes);  // 2 MiB aligned, advised for a huge page
        a->used.emplace(reinterpret_cast<std::uintptr_t>(block), 1u);
        a->free_halves.push_back(reinterpret_cast<std::uintptr_t>(block) + arena_bytes);
    } catch (const std::bad_alloc&) {
        if (block) free_large(block, block_bytes);
        return nullptr;
    }
    return block;
}

// An arena of a block of ours goes back to it; the block goes back to the
// system once both its arenas are free.
void give_arena(void* context, void* p, std::size_t size) {
    auto* a = static_cast<HugeArenas*>(context);
    auto arena = reinterpret_cast<std::uintptr_t>(p);
    auto block = a->used.find(arena & ~(block_bytes - 1));
    if (size != arena_bytes || block == a->used.end() || !(block->second & half_bit(arena))) {
        return a->before.free(a->before.ctx, p, size);
    }
    block->second &= ~half_bit(arena);
    if (block->second == 0) {
        free_large(reinterpret_cast<void*>(block->first), block_bytes);
        a->used.erase(block);
        return;
    }
    // Stale notes (of blocks given back) are dropped once they outnumber the blocks.
    if (a->free_halves.size() > 2 * a->used.size() + 64) {
        std::vector<std::uintptr_t> halves;
        for (auto [base, bits] : a->used) {
            for (std::uintptr_t half : {base, base + arena_bytes}) {
                if (!(bits & half_bit(half))) halves.push_back(half);
            }
        }
        a->free_halves = std::move(halves);
    }
    a->free_halves.push_back(arena);
}

HugeArenas arenas;
bool installed = false;

}  // namespace

std::vector<std::pair<char*, std::size_t>> map_arenas_ahead(std::size_t bytes) {
    std::vector<std::pair<char*, std::size_t>> blocks;
    if (!installed) return blocks;
    std::size_t count = (bytes + block_bytes - 1) / block_bytes;
    for (std::size_t i = 0; i < count; ++i) {
        void* block = nullptr;
        try {
            block = allocate_large(block_bytes);
            arenas.used.emplace(reinterpret_cast<std::uintptr_t>(block), 0u);
            arenas.ahead.push_back(reinterpret_cast<std::uintptr_t>(block));
        } catch (const std::bad_alloc&) {
            if (block) free_large(block, block_bytes);
            break;
        }
        blocks.emplace_back(static_cast<char*>(block), block_bytes);
    }
    // Taken from the back: the first block's first arena first.
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
        auto base = reinterpret_cast<std::uintptr_t>(b->first);
        arenas.free_halves.push_back(base + arena_bytes);
        arenas.free_halves.push_back(base);
    }
    return blocks;
}

void let_go_of_arenas_ahead() {
    for (std::uintptr_t base : arenas.ahead) {
        auto block = arenas.used.find(base);
        if (block == arenas.used.end() || block->second != 0) continue;
        free_large(reinterpret_cast<void*>(base), block_bytes);
        arenas.used.erase(block);
    }
    arenas.ahead.clear();
}

void use_huge_arenas() {
    if (installed) return;
    installed = true;
    PyObject_GetArenaAllocator(&arenas.before);
    PyObjectArenaAllocator ours{&arenas, take_arena, give_arena};
    PyObject_SetArenaAllocator(&ours);
}

}  // namespace tactrel::python
