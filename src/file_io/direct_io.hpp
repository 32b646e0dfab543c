// Large files to and from the device without the page cache.
//
// A large file that is flushed right after it is written goes to the device
// whole at once anyway; one that is read and not in the cache comes from the
// device whole anyway. Through the page cache, each of its bytes also takes
// a page of memory freshly handed out by the system, and on the machines
// this program runs on (memory given back to the host while it lies free)
// the first touch of such a page costs far more than the copy. Measured on a
// 50 MiB file: writing through the cache 75-100 ms when memory had lain free
// for a while, 9 ms right after; past it 15-17 ms either way, with the flush
// unchanged. Reading a file not in the cache: 20-30 ms through it, 10 ms past
// it.
//
// Whole pages go past the cache (O_DIRECT), the rest through it. Where the
// file system does not offer it, refuses it for a file, or stops short, the
// page cache takes the rest from there: this changes how fast, never what is
// written or read.
//
// Thread: any; blocking file I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "file_io/io_error.hpp"

namespace file_io {

// Files from this size on take the road.
inline constexpr std::size_t kDirectFrom = std::size_t{8} << 20;

// Writes the leading whole pages of `bytes` to `fd` (at a page boundary,
// opened for writing) past the page cache, and leaves in `bytes` what is
// still to be written. An error of the device is the write's error.
IoStatus write_direct(int fd, std::span<const std::uint8_t>& bytes);

// Reads the leading whole pages of the file `fd` is open on (at a page
// boundary, `size` bytes when it was opened) into `into`, which has room for
// `room` bytes, past the page cache when the file is not in it. Returns how
// many bytes were read; the position of `fd` is after them, and whatever
// stopped the road is met again, and answered, by the ordinary read of the
// rest.
std::size_t read_direct(int fd, std::uint64_t size, std::uint8_t* into, std::size_t room);

}  // namespace file_io
