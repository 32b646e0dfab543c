/*
 * Hands out huge-page-aligned memory as shared pointers whose deleter brings the buffer back, so a
 * later call can reuse it. take looks in free_ first and allocates only when nothing there is
 * large enough; give_back puts a buffer on that list and trims it to kept_. free_ holds only
 * buffers without an owner, and mutex_ guards it.
 */
#include "core/buffer_pool.hpp"

#include <algorithm>
#include <new>

#include "core/huge_pages.hpp"

namespace core {
namespace {

// The alignment must match the one take passed to operator new[]; a plain delete[] would be
// undefined behaviour.
void release(std::uint8_t* data) {
    ::operator delete[](data, std::align_val_t{BufferPool::kAlignment});
}

}  // namespace

BufferPool::~BufferPool() {
    for (const Free& free : free_) release(free.data);
}

// Best fit: with 2 MiB and 8 MiB free, a request for 3 MiB takes the 8 MiB one and keeps its full
// capacity.
std::shared_ptr<std::uint8_t> BufferPool::take(std::size_t size) {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    {
        std::lock_guard lock(mutex_);
        // The smallest free buffer that holds `size`.
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->capacity >= size && (best == free_.end() || it->capacity < best->capacity))
                best = it;
        if (best != free_.end()) {
            data = best->data;
            capacity = best->capacity;
            free_.erase(best);
        }
    }
    if (!data) {
        capacity = capacity_for(size);
        // Not zeroed: whoever takes it writes it over.
        data = static_cast<std::uint8_t*>(
            ::operator new[](capacity, std::align_val_t{kAlignment}, std::nothrow));
        if (!data) return nullptr;
        prepare_large_fill(data, capacity);
    }
    // A weak pointer, so that a buffer in use does not keep the pool alive; once the pool is gone,
    // the deleter frees the memory itself.
    std::weak_ptr<BufferPool> pool = weak_from_this();
    return std::shared_ptr<std::uint8_t>(data, [pool, capacity](std::uint8_t* p) {
        if (auto owner = pool.lock())
            owner->give_back(p, capacity);
        else
            release(p);
    });
}

// Each return adds one buffer, so dropping one restores the limit. With kept_ 2 and 2 and 5 MiB
// free, a returned 3 MiB buffer pushes out the 2 MiB one.
void BufferPool::give_back(std::uint8_t* data, std::size_t capacity) {
    std::lock_guard lock(mutex_);
    free_.push_back({data, capacity});
    if (free_.size() <= kept_) return;
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const Free& a, const Free& b) {
        return a.capacity < b.capacity;
    });
    release(smallest->data);
    free_.erase(smallest);
}

void BufferPool::release_free() {
    std::vector<Free> free;
    {
        std::lock_guard lock(mutex_);
        free.swap(free_);
    }
    // Outside the lock: unmapping a large buffer takes a while.
    for (const Free& buffer : free) release(buffer.data);
}

std::size_t BufferPool::free_count() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

}  // namespace core
