// Getting a large buffer ready to be filled for the first time.
//
// On the machines this program runs on, the first touch of fresh memory costs
// a page fault per 4 KiB, and each one is dear. Filling 50 MiB of fresh
// memory measured (median of 15, under load): 480 ms as it is, 81 ms with
// huge pages advised, 271 ms with the pages faulted in at once beforehand,
// 35 ms with both. Memory already touched is unaffected, and where either is
// not offered the memory is simply filled as it is.
//
// Copying into fresh memory goes better still a huge page at a time: each one
// is faulted in and filled while it is in the cache, instead of the whole
// range being zeroed by the kernel first and copied over afterwards
// (copy_into_fresh). A large copy is shared by two threads: the faults of
// fresh memory are what bounds it, and two threads have them handled about
// twice as fast. Copying 50 MiB into fresh memory on these machines (memory
// that had lain free for a while, 3 runs): 105-135 ms on one thread, 40-53 ms
// on two, 41-64 ms on four.
//
// Header only, with no dependencies, so that the web extension uses it too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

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

namespace detail {

inline void copy_into_fresh_here(void* target, const void* source, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
    constexpr std::size_t kLarge = std::size_t{8} << 20;
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (!size) return;
    if (size < kLarge) {
        std::memcpy(target, source, size);
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(target);
    const std::uintptr_t last = first + size;
    const std::uintptr_t begin = (first + page - 1) / page * page;
    const std::uintptr_t end = last / page * page;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    auto* to = static_cast<std::uint8_t*>(target);
    const auto* from = static_cast<const std::uint8_t*>(source);
    // Steps end on huge-page boundaries, so each fault fills one whole.
    std::uintptr_t at = first;
    while (at < last) {
        std::uintptr_t next = std::min(last, (at / kHuge + 1) * kHuge);
        const std::uintptr_t lo = std::max(at, begin), hi = std::min(next, end);
        if (lo < hi) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
        std::memcpy(to + (at - first), from + (at - first), next - at);
        at = next;
    }
}

}  // namespace detail

// Copies `size` bytes from `source` into `target`, memory that has not been
// touched yet (or memory already there, which is simply copied over): huge
// pages are advised for the whole, then each 2 MiB is faulted in and filled
// in turn, the two halves of a large copy at once. Small copies are plain.
inline void copy_into_fresh(void* target, const void* source, std::size_t size) {
    constexpr std::size_t kShared = std::size_t{16} << 20;
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (size < kShared) return detail::copy_into_fresh_here(target, source, size);
    // The halves meet on a huge page boundary, so no huge page is faulted
    // in by both.
    const auto first = reinterpret_cast<std::uintptr_t>(target);
    const std::size_t half = (first + size / 2) / kHuge * kHuge - first;
    auto* to = static_cast<std::uint8_t*>(target);
    const auto* from = static_cast<const std::uint8_t*>(source);
    std::thread helper;
    try {
        helper = std::thread(detail::copy_into_fresh_here, to + half, from + half, size - half);
    } catch (const std::system_error&) {
        // No thread to be had: the whole copy on this one.
        return detail::copy_into_fresh_here(target, source, size);
    }
    detail::copy_into_fresh_here(to, from, half);
    helper.join();
}

}  // namespace core
