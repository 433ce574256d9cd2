/*
 * Hands out big blocks either as anonymous mappings of their own, aligned to 2 MiB and advised for
 * huge pages, or from the heap, and advises existing buffers for huge pages. allocate_large and
 * free_large choose by the same size test, so a block must be freed with the size it was allocated
 * with.
 */
#include "large_buffers.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tactrel {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t own_mapping_from = huge_page;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

// Whether a block of this size gets a mapping of its own.
bool own_mapping(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The upper bound keeps round_up and the extra huge page added in allocate_large from
    // overflowing size_t.
    return bytes >= own_mapping_from && bytes <= static_cast<std::size_t>(-1) - 2 * huge_page;
#else
    (void)bytes;
    return false;
#endif
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < own_mapping_from) return;
    // Rounds p up and p + bytes down to 2 MiB boundaries; with p at 1 MiB and 5 MiB bytes, [2 MiB,
    // 6 MiB) is advised.
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void* allocate_large(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (own_mapping(bytes)) {
        // Map a huge page more than needed, then give back the stretches
        // before and after the aligned block.
        std::size_t size = round_up(bytes, huge_page);
        void* m = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<std::uintptr_t>(m);
        auto aligned = round_up(start, huge_page);
        if (aligned > start) ::munmap(m, aligned - start);
        // The mapping ends at start + size + huge_page and the block at aligned + size, so head
        // and tail together are exactly one huge page.
        std::size_t tail = start + size + huge_page - (aligned + size);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
#endif
    // Asks for at least one byte, so a null result always means failure even for zero bytes.
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void free_large(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (own_mapping(bytes)) {
        ::munmap(p, round_up(bytes, huge_page));
        return;
    }
#endif
    std::free(p);
}

}  // namespace tactrel
