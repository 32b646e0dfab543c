#include "shell/bulk_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"

namespace shell::bulk {
namespace {

constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr int kImmutable = kFixedSize | F_SEAL_WRITE;

// The failed call's errno, and the text the shell has always sent and
// logged for it.
std::unexpected<core::Error> os_failure(const char* what) {
    const int code = errno;
    return core::fail_os(code, std::string(what) + ": " + std::strerror(code));
}

std::unexpected<core::Error> refused(const char* why) {
    return core::fail(core::Error::Kind::invalid, why);
}

std::unexpected<core::Error> too_large(const char* why) {
    return core::fail(core::Error::Kind::too_large, why);
}

}  // namespace

core::Result<std::shared_ptr<Mapping>> Mapping::map(int fd, std::size_t size, bool writable,
                                                    bool populate) {
    if (size == 0) return std::shared_ptr<Mapping>(new Mapping(nullptr, 0));
    void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    if (data == MAP_FAILED) return os_failure("cannot map the shared memory");
    return std::shared_ptr<Mapping>(new Mapping(static_cast<std::uint8_t*>(data), size));
}

Mapping::~Mapping() {
    if (data_) ::munmap(data_, size_);
}

core::Result<ipc::SharedBytes> accept_body(Incoming incoming, std::uint64_t limit,
                                           core::BufferPool& pool) {
    if (incoming.fds.size() != 1) return refused("a body comes in exactly one descriptor");
    const int fd = incoming.fds.front().get();
    // The seals first: once the size is sealed, the size read next stays
    // true. Read the other way round, the web process could shrink the
    // memory between the two and seal it after, and the mapping below would
    // reach past its end (SIGBUS here). Seals are never taken off, so the
    // write seal seen now holds as well.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kFixedSize) != kFixedSize)
        return refused("the body's memory is not sealed");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure("cannot inspect the body");
    if (!S_ISREG(st.st_mode)) return refused("the body is not in shared memory");
    const auto actual = static_cast<std::uint64_t>(st.st_size);
    if (actual != incoming.size) return refused("the body's size does not match");
    if (incoming.length > incoming.size) return refused("the body is longer than its memory");
    // The body is what counts: a reused region may be larger than the limit
    // (the web process rounds its size up), and nothing past the body is
    // read or mapped.
    if (incoming.length > limit) return too_large("the body is too large");

    const auto length = static_cast<std::size_t>(incoming.length);
    if ((seals & kImmutable) == kImmutable) {
        // Nobody can change these bytes any more: read them where they are.
        auto mapping = Mapping::map(fd, length, false, true);
        if (!mapping) return std::unexpected(std::move(mapping.error()));
        const std::shared_ptr<Mapping>& mapped = *mapping;
        return ipc::SharedBytes{std::span<const std::uint8_t>(mapped->data(), length), mapped};
    }
    // The web process can still write here: copy before anyone looks. Read
    // rather than mapped: a fresh mapping of the region would fault on
    // every page, which costs several times the copy.
    std::shared_ptr<std::uint8_t> buffer = pool.take(length);
    if (!buffer) return too_large("the request is too large to be taken into memory");
    for (std::size_t done = 0; done < length;) {
        ssize_t n = ::pread(fd, buffer.get() + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure("cannot read the body");
        if (n == 0) return refused("the body is shorter than its memory");
        done += static_cast<std::size_t>(n);
    }
    return ipc::SharedBytes{std::span<const std::uint8_t>(buffer.get(), length), buffer};
}

core::Result<std::shared_ptr<Region>> Region::create(std::size_t size) {
    core::UniqueFd fd(::memfd_create("sorrel-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return os_failure("cannot make shared memory");
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return os_failure("cannot size shared memory");
    // The web process gets this descriptor: it must not be able to shrink
    // the memory under our writes, nor change what may be sealed.
    if (::fcntl(fd.get(), F_ADD_SEALS, kFixedSize | F_SEAL_SEAL) != 0)
        return os_failure("cannot seal shared memory");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure("cannot inspect shared memory");
    // Set up whole at once: the answer is written all over it right away.
    auto mapping = Mapping::map(fd.get(), size, true, true);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    return std::shared_ptr<Region>(
        new Region(std::move(fd), std::move(*mapping), static_cast<std::uint64_t>(st.st_ino)));
}

std::string BulkTable::put_body(std::string command, ipc::SharedBytes body, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Unguessable, and never one of an earlier body.
    std::string token = std::to_string(next_++) + "-" + core::random_hex(8);
    bodies_.insert_or_assign(token, Body{std::move(command), std::move(body), now});
    return token;
}

std::optional<ipc::SharedBytes> BulkTable::claim_body(std::string_view token,
                                                      std::string_view command) {
    std::optional<Body> body;
    {
        std::lock_guard lock(mutex_);
        auto it = bodies_.find(token);
        if (it == bodies_.end()) return std::nullopt;
        body = std::move(it->second);
        bodies_.erase(it);
    }
    if (body->command != command) return std::nullopt;
    return std::move(body->bytes);
}

core::Result<std::uint64_t> BulkTable::put_answer(std::span<const std::uint8_t> bytes,
                                                  Clock::time_point now) {
    auto region = take_region(bytes.size());
    if (!region) return std::unexpected(std::move(region.error()));
    if (!bytes.empty()) std::memcpy((*region)->data(), bytes.data(), bytes.size());
    return put_lent(std::move(*region), bytes.size(), now);
}

core::Result<std::shared_ptr<Region>> BulkTable::take_region(std::size_t size) {
    if (size > kLargest) return too_large("the answer is too large");
    {
        std::lock_guard lock(mutex_);
        // The smallest free region that holds the answer.
        auto fits = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if ((*it)->size() >= size && (fits == free_.end() || (*it)->size() < (*fits)->size()))
                fits = it;
        if (fits != free_.end()) {
            std::shared_ptr<Region> region = std::move(*fits);
            free_.erase(fits);
            return region;
        }
    }
    // In the steps of native buffers, so that answers of nearly the same
    // size reuse one.
    return Region::create(core::BufferPool::capacity_for(size));
}

std::uint64_t BulkTable::put_lent(std::shared_ptr<Region> region, std::uint64_t length,
                                  Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_++;
    answers_.emplace(id, Answer{std::move(region), length, now});
    return id;
}

std::optional<Lent> BulkTable::lend_answer(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(id);
    if (it == answers_.end() || it->second.lent) return std::nullopt;
    it->second.lent = true;
    return Lent{it->second.region, it->second.length};
}

void BulkTable::release_answer(std::uint64_t id) {
    std::shared_ptr<Region> region;
    {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(id);
        if (it == answers_.end() || !it->second.lent) return;
        region = std::move(it->second.region);
        answers_.erase(it);
    }
    give_back(std::move(region));
}

void BulkTable::give_back(std::shared_ptr<Region> region) {
    if (!region) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(region));
    if (free_.size() <= kKeptRegions) return;
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
        return a->size() < b->size();
    });
    free_.erase(smallest);
}

std::vector<std::shared_ptr<Region>> BulkTable::take_free() {
    std::vector<std::shared_ptr<Region>> free;
    std::lock_guard lock(mutex_);
    free.swap(free_);
    return free;
}

std::vector<std::uint64_t> BulkTable::kept_regions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> kept;
    for (const auto& region : free_) kept.push_back(region->inode());
    for (const auto& [id, answer] : answers_)
        if (answer.region) kept.push_back(answer.region->inode());
    return kept;
}

void BulkTable::expire(Clock::time_point now) {
    std::vector<Body> dropped;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        for (auto it = bodies_.begin(); it != bodies_.end();) {
            if (now - it->second.at < kUnclaimed) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second));
            it = bodies_.erase(it);
        }
        for (auto it = answers_.begin(); it != answers_.end();) {
            if (now - it->second.at < kUnclaimed) {
                ++it;
                continue;
            }
            // A page that never took its answer, or never said it had: the
            // region may still be in its hands, so it is not reused.
            it = answers_.erase(it);
        }
    }
}

void BulkTable::clear() {
    std::map<std::string, Body, std::less<>> bodies;
    std::map<std::uint64_t, Answer> answers;
    {
        std::lock_guard lock(mutex_);
        bodies.swap(bodies_);
        answers.swap(answers_);
    }
}

std::size_t BulkTable::bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
}

std::size_t BulkTable::answers() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

std::size_t BulkTable::free_regions() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

namespace {

// An answer region lent to one command; free again if no answer comes of it.
class RegionBlock : public ipc::AnswerBlock {
  public:
    RegionBlock(std::shared_ptr<Region> region, std::weak_ptr<BulkTable> table)
        : region_(std::move(region)), table_(std::move(table)) {}
    ~RegionBlock() override {
        if (auto table = table_.lock()) table->give_back(std::move(region_));
    }
    std::span<std::uint8_t> memory() override {
        return region_ ? std::span<std::uint8_t>(region_->data(), region_->size())
                       : std::span<std::uint8_t>();
    }
    bool of(const BulkTable* table) const { return region_ && table_.lock().get() == table; }
    std::shared_ptr<Region> take_region() { return std::move(region_); }

  private:
    std::shared_ptr<Region> region_;
    std::weak_ptr<BulkTable> table_;
};

}  // namespace

std::unique_ptr<ipc::AnswerBlock> AnswerRegions::take(std::size_t size) {
    if (size < from_) return nullptr;
    auto region = table_->take_region(size);
    // Without shared memory the answer is built in ordinary memory and goes
    // the slower way.
    if (!region) return nullptr;
    return std::make_unique<RegionBlock>(std::move(*region), table_);
}

std::optional<std::uint64_t> AnswerRegions::put(ipc::LentBytes& lent, Clock::time_point now) {
    auto* block = dynamic_cast<RegionBlock*>(lent.block.get());
    if (!block || !block->of(table_.get()) || lent.block.use_count() != 1) return std::nullopt;
    const std::uint64_t length = lent.size;
    std::uint64_t id = table_->put_lent(block->take_region(), length, now);
    lent = {};
    return id;
}

}  // namespace shell::bulk
