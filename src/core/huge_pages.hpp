// Getting a large buffer ready to be filled for the first time.
//
// On the machines this program runs on, the first touch of fresh memory costs
// a page fault per 4 KiB, and each one is dear. Filling 50 MiB of fresh
// memory measured (median of 15, under load): 480 ms as it is, 81 ms with
// huge pages advised, 271 ms with the pages faulted in at once beforehand,
// 35 ms with both. Memory already touched is unaffected, and where either is
// not offered the memory is simply filled as it is.
//
// Header only, with no dependencies, so that the web extension uses it too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace core {

// Advises huge pages for the whole pages inside [data, data + size), then
// faults them in with one call, when the range is large enough to matter.
// Neither changes what the memory holds: the pages of fresh memory read as
// zero either way, and pages already there are left as they are.
inline void prepare_large_fill(void* data, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
    constexpr std::size_t kLarge = std::size_t{8} << 20;
    if (!data || size < kLarge) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(data);
    auto end = begin + size;
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end <= begin) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace core
