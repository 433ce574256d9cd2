#pragma once

#include <cstddef>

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

}  // namespace tactrel
