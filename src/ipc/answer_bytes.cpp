/*
 * Builds a raw answer in one of two places: a block lent by the current call's transport, or an
 * ordinary byte vector. A thread-local pointer, swapped in and out by the scope object, tells a
 * new buffer which transport to ask. Growth goes through reserve, which tries the transport first
 * and carries the bytes over; the finished answer then leaves by one of the two take methods.
 */
#include "ipc/answer_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ipc {
namespace {

thread_local std::shared_ptr<AnswerMemory> this_call_memory;

}  // namespace

std::shared_ptr<AnswerMemory> current_answer_memory() {
    return this_call_memory;
}

AnswerMemoryScope::AnswerMemoryScope(std::shared_ptr<AnswerMemory> memory)
    : previous_(std::exchange(this_call_memory, std::move(memory))) {}

// Puts back what was current before, so scopes may nest but must end in reverse order on the
// thread that made them.
AnswerMemoryScope::~AnswerMemoryScope() {
    this_call_memory = std::move(previous_);
}

AnswerBytes::AnswerBytes() : memory_(current_answer_memory()) {}

void AnswerBytes::reserve(std::size_t capacity) {
    if (capacity <= this->capacity()) return;
    if (memory_) {
        if (std::unique_ptr<AnswerBlock> block = memory_->take(capacity)) {
            const std::size_t kept = size();
            // Copied before block_ is replaced, because data() still points into the old block or
            // vector.
            if (kept) std::memcpy(block->memory().data(), data(), kept);
            block_ = std::move(block);  // a smaller block goes back
            size_ = kept;
            core::Bytes().swap(bytes_);
            return;
        }
    }
    if (block_) {
        // No lent memory this large: the bytes move to ordinary memory.
        core::Bytes bytes;
        bytes.reserve(capacity);
        bytes.assign(data(), data() + size_);
        block_.reset();
        size_ = 0;
        bytes_ = std::move(bytes);
        return;
    }
    bytes_.reserve(capacity);
}

void AnswerBytes::resize(std::size_t size) {
    // Grows by at least half: at capacity 1000, resize(1001) reserves 1500, so repeated small
    // appends rarely copy.
    if (size > capacity()) reserve(std::max(size, capacity() + capacity() / 2));
    if (block_)
        size_ = size;
    else
        bytes_.resize(size);
}

void AnswerBytes::append(std::span<const std::uint8_t> bytes) {
    const std::size_t at = size();
    resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(data() + at, bytes.data(), bytes.size());
}

LentBytes AnswerBytes::take_lent() {
    // Without a block this gives a null one with size 0, and the ordinary bytes stay for
    // take_bytes.
    LentBytes lent{std::move(block_), size_};
    size_ = 0;
    return lent;
}

core::Bytes AnswerBytes::take_bytes() {
    if (block_) {
        core::Bytes bytes(data(), data() + size_);
        block_.reset();
        size_ = 0;
        return bytes;
    }
    return std::move(bytes_);
}

}  // namespace ipc
