// What the page cache holds of a file, for tests of the reads and writes that
// go past it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace testing_support {

// Whether the file system of `file` offers reads and writes past the page
// cache (it tells the alignment they need).
inline bool direct_io_offered(const std::filesystem::path& file) {
#ifdef STATX_DIOALIGN
    struct statx st {};
    return ::statx(AT_FDCWD, file.c_str(), 0, STATX_DIOALIGN, &st) == 0 &&
           (st.stx_mask & STATX_DIOALIGN) && st.stx_dio_offset_align != 0;
#else
    return false;
#endif
}

// The share of the pages of `file` that are in the page cache, or -1 when
// that cannot be told.
inline double cached_share(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return -1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return -1;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    const bool known = ::mincore(map, size, resident.data()) == 0;
    ::munmap(map, size);
    if (!known) return -1;
    const auto in = std::count_if(resident.begin(), resident.end(),
                                  [](unsigned char r) { return (r & 1) != 0; });
    return static_cast<double>(in) / static_cast<double>(resident.size());
}

}  // namespace testing_support
