// Shared memory for large bodies and answers between the page's web process
// and this one, so that they cross at memory speed instead of through the
// command scheme. No GTK here: the window shell hands in the descriptors it
// received and sends out the ones it is given.
//
// Bodies (page to native) arrive in a memfd with one of two sets of seals:
// - a one-shot memfd sealed against writes, shrinking and growth: its bytes
//   can no longer change, so the command reads them in place (mapped
//   read-only, no copy);
// - a region the web process reuses between calls, sealed against shrinking
//   and growth only: it may still write there, so the body is copied at once
//   into native memory this process reuses between calls, and nothing reads
//   the region's bytes after that.
// Anything else is refused: a memfd that can shrink would fault this process
// (SIGBUS) under its mapping, and one that can change would change bytes
// after they were checked.
//
// Answers (native to page) go in regions this process makes, sealed against
// shrinking and growth so that the web process cannot take pages away under
// our writes; each answer in flight has its own, and the few free ones are
// reused. A command that builds its answer in ipc::AnswerBytes writes it
// straight into its region (AnswerRegions); any other large answer is copied
// into one.
//
// Every body and answer waits in the table for its other half (the request
// that claims the body, the page that takes the answer) for at most
// kUnclaimed; a page load or a web process that ends drops everything.
//
// Threads: BulkTable may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/buffer_pool.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "ipc/answer_bytes.hpp"
#include "ipc/request.hpp"
#include "shell/bulk_limits.hpp"

namespace shell::bulk {

// How long a body waits for its request, and an answer for the page.
inline constexpr std::chrono::seconds kUnclaimed{30};
// The plain message of a request whose body is not (or no longer) here.
inline constexpr const char* kBodyMissingText = "the request body did not arrive";

using Clock = std::chrono::steady_clock;

// One shared mapping of a whole memfd, unmapped when it goes.
class Mapping {
  public:
    // With `populate`, the whole mapping is set up at once: far cheaper than
    // a fault per page when every byte is about to be read.
    static core::Result<std::shared_ptr<Mapping>> map(int fd, std::size_t size, bool writable,
                                                      bool populate = false);
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    Mapping(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t* data_;
    std::size_t size_;
};

// A body as it arrived: the descriptors of the message and what it declares.
struct Incoming {
    std::vector<core::UniqueFd> fds;
    std::uint64_t size = 0;    // the memfd's size
    std::uint64_t length = 0;  // the body's bytes at its start
};

// The bytes of `incoming`, under the checks above: exactly one descriptor, a
// memfd sealed as one of the two kinds whose size is the declared size, the
// body within it and at most `limit` bytes long. A reused region's bytes are copied
// into a buffer of `pool`. A refused body is an error of kind invalid (too_large
// past the limit), a failed call one of kind os.
core::Result<ipc::SharedBytes> accept_body(Incoming incoming, std::uint64_t limit,
                                           core::BufferPool& pool);

// A region this process made for answers.
class Region {
  public:
    static core::Result<std::shared_ptr<Region>> create(std::size_t size);
    int fd() const { return fd_.get(); }
    // Its memfd's inode number: how the web process, which maps regions once
    // and keeps them, knows which ones this process still has.
    std::uint64_t inode() const { return inode_; }
    std::uint8_t* data() const { return mapping_->data(); }
    std::size_t size() const { return mapping_->size(); }

  private:
    Region(core::UniqueFd fd, std::shared_ptr<Mapping> mapping, std::uint64_t inode)
        : fd_(std::move(fd)), mapping_(std::move(mapping)), inode_(inode) {}
    core::UniqueFd fd_;
    std::shared_ptr<Mapping> mapping_;
    std::uint64_t inode_;
};

// An answer the page may take: the region that holds it and its length.
struct Lent {
    std::shared_ptr<Region> region;
    std::uint64_t length = 0;
};

// The bodies waiting for their requests and the answers waiting for the
// page, of the current page load.
class BulkTable {
  public:
    // Free answer regions kept for reuse.
    static constexpr std::size_t kKeptRegions = 2;

    // Keeps `body` for one request of `command`; the token the request names.
    std::string put_body(std::string command, ipc::SharedBytes body, Clock::time_point now);
    // The body of `token` for a request of `command`, once. A token of
    // another command is dropped all the same: it was meant for some other
    // request.
    std::optional<ipc::SharedBytes> claim_body(std::string_view token, std::string_view command);

    // Copies `bytes` into an answer region of their own; the id the page
    // takes them by.
    core::Result<std::uint64_t> put_answer(std::span<const std::uint8_t> bytes,
                                           Clock::time_point now);
    // A region of at least `size` bytes for one answer, a free one if one
    // fits; it is the caller's until put_lent or give_back.
    core::Result<std::shared_ptr<Region>> take_region(std::size_t size);
    // A taken region whose first `length` bytes are an answer: the id the
    // page takes it by.
    std::uint64_t put_lent(std::shared_ptr<Region> region, std::uint64_t length,
                           Clock::time_point now);
    // A taken region that carried no answer: free again.
    void give_back(std::shared_ptr<Region> region);
    // The answer `id` for the page. It stays lent (its region busy) until
    // released or expired.
    std::optional<Lent> lend_answer(std::uint64_t id);
    // The page has its copy: the region is free again.
    void release_answer(std::uint64_t id);

    // Takes the free regions out of the table, for a quiet moment after a
    // burst of large answers (see BufferPool::release_free); the caller lets
    // them go where unmapping them holds up nothing. Regions holding answers
    // stay.
    std::vector<std::shared_ptr<Region>> take_free();

    // The inode numbers of the answer regions kept: free ones and those
    // holding answers. The web process lets go of its mappings of any other.
    std::vector<std::uint64_t> kept_regions() const;

    // Drops what waited longer than kUnclaimed before `now`.
    void expire(Clock::time_point now);
    // Drops everything (a new page load, the web process gone).
    void clear();

    std::size_t bodies() const;
    std::size_t answers() const;
    std::size_t free_regions() const;

  private:
    struct Body {
        std::string command;
        ipc::SharedBytes bytes;
        Clock::time_point at;
    };
    struct Answer {
        std::shared_ptr<Region> region;
        std::uint64_t length;
        Clock::time_point at;
        bool lent = false;
    };
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::string, Body, std::less<>> bodies_;
    std::map<std::uint64_t, Answer> answers_;
    std::vector<std::shared_ptr<Region>> free_;
};

// The answer memory of the calls of a page that takes large answers from
// shared memory: answers from `from` bytes on are written straight into
// answer regions of `table`.
class AnswerRegions : public ipc::AnswerMemory {
  public:
    AnswerRegions(std::shared_ptr<BulkTable> table, std::size_t from)
        : table_(std::move(table)), from_(from) {}
    std::unique_ptr<ipc::AnswerBlock> take(std::size_t size) override;
    // The id the page takes `lent` by, when it was written into one of these
    // regions; nullopt (and `lent` untouched) otherwise.
    std::optional<std::uint64_t> put(ipc::LentBytes& lent, Clock::time_point now);

  private:
    std::shared_ptr<BulkTable> table_;
    std::size_t from_;
};

}  // namespace shell::bulk
