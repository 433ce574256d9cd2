#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tactrel {

// Asks the system to back a large buffer with huge pages, before its first
// use. The first touch of a fresh page is a large part of the cost of a big
// file (one fault a 4 KiB page); a 2 MiB page faults once for 512 of them.
// Only the whole 2 MiB-aligned stretches inside [p, p + bytes) are advised;
// buffers under 4 MiB are left alone. A hint only: it never fails.
void advise_huge_pages(void* p, std::size_t bytes);

// Reserves room for `n` elements in a vector or string that is about to be
// filled, and advises the reserved memory for huge pages.
template <class Container>
void reserve_large(Container& c, std::size_t n) {
    c.reserve(n);
    advise_huge_pages(c.data(), c.capacity() * sizeof(*c.data()));
}

// Memory for the big per-row arrays. From 2 MiB on it is mapped on its own,
// aligned to 2 MiB and advised for huge pages from its first byte, so that
// none of it is left to 4 KiB pages; smaller blocks come from the heap.
// Throws std::bad_alloc when the system has no room.
void* allocate_large(std::size_t bytes);
void free_large(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace tactrel
