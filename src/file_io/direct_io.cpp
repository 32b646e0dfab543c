#include "file_io/direct_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/buffer_pool.hpp"

namespace file_io {
namespace {

// Each trip to the device moves at most this much.
constexpr std::size_t kStep = std::size_t{8} << 20;

std::size_t page_size() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The alignment that reading or writing past the page cache asks of memory,
// where the file system offers it at all for `fd`'s file.
std::optional<std::size_t> memory_alignment(int fd) {
#ifdef STATX_DIOALIGN
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0) return std::nullopt;
    if (!(st.stx_mask & STATX_DIOALIGN)) return std::nullopt;
    // Our buffers start on a huge page and our steps are whole pages: a file
    // system asking for more is left to the page cache.
    if (st.stx_dio_mem_align == 0 || st.stx_dio_mem_align > core::BufferPool::kAlignment ||
        st.stx_dio_offset_align == 0 || page_size() % st.stx_dio_offset_align != 0)
        return std::nullopt;
    return st.stx_dio_mem_align;
#else
    (void)fd;
    return std::nullopt;
#endif
}

// Buffers that carry a large file's bytes between the device and memory the
// device cannot take them from or put them in directly.
core::BufferPool& direct_buffers() {
    static const std::shared_ptr<core::BufferPool> pool = core::BufferPool::create();
    return *pool;
}

// Switches `fd` past the page cache for as long as it lives, then back.
class DirectMode {
  public:
    explicit DirectMode(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        on_ = flags_ >= 0 && ::fcntl(fd, F_SETFL, flags_ | O_DIRECT) == 0;
    }
    ~DirectMode() {
        if (on_) (void)::fcntl(fd_, F_SETFL, flags_);
    }
    DirectMode(const DirectMode&) = delete;
    DirectMode& operator=(const DirectMode&) = delete;
    bool on() const { return on_; }

  private:
    int fd_;
    int flags_;
    bool on_ = false;
};

// Whether most of the first `size` bytes of `fd`'s file are in the page
// cache. Where the kernel cannot tell (before Linux 6.5), they count as
// cached: the file is then read as it always was.
bool mostly_cached(int fd, std::uint64_t size) {
#ifdef __NR_cachestat
    constexpr long kCachestat = __NR_cachestat;
#else
    constexpr long kCachestat = 451;  // Linux 6.5, one number on every architecture
#endif
    struct {
        std::uint64_t offset, length;
    } range{0, size};
    struct {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } counts{};
    if (::syscall(kCachestat, fd, &range, &counts, 0) != 0) return true;
    return counts.cache * page_size() >= size / 2;
}

// Whether `fd` is at a page boundary, where the road starts.
bool at_page_boundary(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && static_cast<std::size_t>(at) % page_size() == 0;
}

// The road for `fd`'s file with its bytes at `memory`: nothing where it is
// not open here (not offered, not at a page boundary, no buffer to be had).
struct Road {
    // The buffer the bytes go through, or null when the device takes them
    // where they are.
    std::shared_ptr<std::uint8_t> carrier;
};

std::optional<Road> road_for(int fd, const void* memory) {
    const auto align = memory_alignment(fd);
    if (!align || !at_page_boundary(fd)) return std::nullopt;
    Road road;
    if (reinterpret_cast<std::uintptr_t>(memory) % *align != 0) {
        road.carrier = direct_buffers().take(kStep);
        if (!road.carrier) return std::nullopt;
    }
    return road;
}

}  // namespace

IoStatus write_direct(int fd, std::span<const std::uint8_t>& bytes) {
    const auto road = road_for(fd, bytes.data());
    if (!road) return {};
    DirectMode direct(fd);
    if (!direct.on()) return {};
    const std::shared_ptr<std::uint8_t>& carrier = road->carrier;
    const std::size_t page = page_size();
    std::size_t whole = bytes.size() / page * page;
    while (whole > 0) {
        const std::size_t step = std::min(whole, kStep);
        const std::uint8_t* from = bytes.data();
        if (carrier) {
            std::memcpy(carrier.get(), from, step);
            from = carrier.get();
        }
        ssize_t n = ::write(fd, from, step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL) return {};
        if (n < 0) return fail_errno(errno);
        if (n == 0) return std::unexpected(IoError::of_kind(ErrorKind::WriteZero));
        const auto written = static_cast<std::size_t>(n);
        bytes = bytes.subspan(written);
        // A short step leaves the file off a page boundary: the page cache
        // takes the rest from there.
        if (written % page != 0) return {};
        whole -= written;
    }
    return {};
}

std::size_t read_direct(int fd, std::uint64_t size, std::uint8_t* into, std::size_t room) {
    if (size < kDirectFrom || room < kDirectFrom || mostly_cached(fd, size)) return 0;
    const auto road = road_for(fd, into);
    if (!road) return 0;
    DirectMode direct(fd);
    if (!direct.on()) return 0;
    const std::shared_ptr<std::uint8_t>& carrier = road->carrier;
    const std::size_t page = page_size();
    // Whole pages only, and never more than there is room for.
    std::size_t whole = static_cast<std::size_t>(std::min<std::uint64_t>(size, room)) / page * page;
    std::size_t done = 0;
    while (whole > 0) {
        const std::size_t step = std::min(whole, kStep);
        std::uint8_t* to = carrier ? carrier.get() : into + done;
        ssize_t n = ::read(fd, to, step);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (carrier) std::memcpy(into + done, carrier.get(), got);
        done += got;
        // Short of a whole step: the file ends here or has changed size.
        if (got != step) break;
        whole -= got;
    }
    return done;
}

}  // namespace file_io
