// The bytes of a raw answer, built where the transport sends them from.
//
// A transport that carries large answers in shared memory lends that memory
// for the call it is delivering (AnswerMemory, set on the request). A command
// that builds its raw answer in AnswerBytes, a file read straight in for
// instance, then writes the answer once, into the memory the page takes it
// from, with no copy in between. Without such a transport (the headless
// driver, tests, a page without the shared road, a small answer) the bytes
// are ordinary memory and the answer is a plain core::Bytes.
//
// Threads: the dispatcher makes a request's memory current on the thread that
// runs its command (AnswerMemoryScope); an AnswerBytes made there takes its
// memory from it. An AnswerBytes is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/encoding.hpp"

namespace ipc {

// Memory lent for one answer; given back to its transport when it goes.
class AnswerBlock {
  public:
    virtual ~AnswerBlock() = default;
    virtual std::span<std::uint8_t> memory() = 0;
};

class AnswerMemory {
  public:
    virtual ~AnswerMemory() = default;
    // A block of at least `size` bytes for one answer, or null where ordinary
    // memory serves as well (a small answer, no shared memory to be had).
    virtual std::unique_ptr<AnswerBlock> take(std::size_t size) = 0;
};

// A raw answer in lent memory: the first `size` bytes of `block`.
struct LentBytes {
    std::shared_ptr<AnswerBlock> block;
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const {
        return block ? std::span<const std::uint8_t>(block->memory().first(size))
                     : std::span<const std::uint8_t>();
    }
};

// The memory of the call running on this thread (null outside a call or when
// its transport lends none).
std::shared_ptr<AnswerMemory> current_answer_memory();

// Makes `memory` current on this thread while it lives.
class AnswerMemoryScope {
  public:
    explicit AnswerMemoryScope(std::shared_ptr<AnswerMemory> memory);
    ~AnswerMemoryScope();
    AnswerMemoryScope(const AnswerMemoryScope&) = delete;
    AnswerMemoryScope& operator=(const AnswerMemoryScope&) = delete;

  private:
    std::shared_ptr<AnswerMemory> previous_;
};

// A growable byte buffer with the parts of std::vector that a reader needs.
// Once it is asked to hold a large answer (reserve or resize), it moves into
// lent memory when the current call's transport offers some.
class AnswerBytes {
  public:
    // Takes memory from the current call (current_answer_memory).
    AnswerBytes();
    // Takes memory from `memory` (null: ordinary memory only).
    explicit AnswerBytes(std::shared_ptr<AnswerMemory> memory) : memory_(std::move(memory)) {}
    AnswerBytes(AnswerBytes&&) noexcept = default;
    AnswerBytes& operator=(AnswerBytes&&) noexcept = default;

    std::uint8_t* data() { return block_ ? block_->memory().data() : bytes_.data(); }
    const std::uint8_t* data() const { return block_ ? block_->memory().data() : bytes_.data(); }
    std::size_t size() const { return block_ ? size_ : bytes_.size(); }
    std::size_t capacity() const { return block_ ? block_->memory().size() : bytes_.capacity(); }
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> view() const { return {data(), size()}; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    // Whether the bytes are in lent memory.
    bool lent() const { return block_ != nullptr; }

    void reserve(std::size_t capacity);
    // Bytes past the old size are zero in ordinary memory and unspecified in
    // lent memory: write them before they are read.
    void resize(std::size_t size);
    void append(std::span<const std::uint8_t> bytes);

    // The bytes as an answer takes them: in lent memory, or else ordinary.
    LentBytes take_lent();
    core::Bytes take_bytes();

  private:
    std::shared_ptr<AnswerMemory> memory_;
    std::unique_ptr<AnswerBlock> block_;
    std::size_t size_ = 0;  // of the block
    core::Bytes bytes_;
};

}  // namespace ipc
