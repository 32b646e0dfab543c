// Large native buffers reused between calls.
//
// On the machines this program runs on, memory touched once costs a copy at
// memory speed, while fresh memory costs a page fault per page, several times
// slower (see huge_pages.hpp). Large bodies therefore go through buffers that
// stay with the process: they are made once, aligned to a huge page (which
// also meets any device's alignment for writes that bypass the page cache),
// and given back when their last owner lets go.
//
// Threads: a pool may be used from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace core {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
  public:
    // Where every buffer starts: a huge page.
    static constexpr std::size_t kAlignment = std::size_t{2} << 20;

    // Keeps at most `kept` free buffers; the smallest go first, the large
    // ones being the dear ones to make again.
    static std::shared_ptr<BufferPool> create(std::size_t kept = 2) {
        return std::shared_ptr<BufferPool>(new BufferPool(kept));
    }
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of at least `size` bytes (contents unspecified), back in the
    // pool when its last owner goes, also after the pool itself has gone.
    // Null when the memory cannot be had.
    std::shared_ptr<std::uint8_t> take(std::size_t size);
    // Frees the buffers kept for reuse. For a quiet moment after a burst of
    // large calls: what speeds up the next call of the burst is not worth
    // its memory while nothing calls. Buffers in use stay with their owners
    // and come back to the pool as usual.
    void release_free();
    std::size_t free_count() const;
    // The capacity of a buffer made for `size` bytes: sizes grow in steps
    // of 1 MiB, so that bodies of nearly the same size reuse one. (Inline:
    // the web extension sizes its reused region the same way.)
    static constexpr std::size_t capacity_for(std::size_t size) {
        constexpr std::size_t kStep = std::size_t{1} << 20;
        return std::max(kStep, (size + kStep - 1) / kStep * kStep);
    }

  private:
    explicit BufferPool(std::size_t kept) : kept_(kept) {}
    struct Free {
        std::uint8_t* data;
        std::size_t capacity;
    };
    void give_back(std::uint8_t* data, std::size_t capacity);

    const std::size_t kept_;
    mutable std::mutex mutex_;
    std::vector<Free> free_;
};

}  // namespace core
