#include "shell/bulk_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/crypto.hpp"

namespace shell::bulk {
namespace {

constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr int kImmutable = kFixedSize | F_SEAL_WRITE;
// Buffers and regions grow in steps, so that bodies of nearly the same size
// reuse one.
constexpr std::size_t kStep = std::size_t{1} << 20;

std::size_t rounded(std::size_t size) {
    return std::max(kStep, (size + kStep - 1) / kStep * kStep);
}

std::string os_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<std::shared_ptr<Mapping>, std::string> Mapping::map(int fd, std::size_t size,
                                                                  bool writable) {
    if (size == 0) return std::shared_ptr<Mapping>(new Mapping(nullptr, 0));
    void* data =
        ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return std::unexpected(os_text("cannot map the shared memory"));
    return std::shared_ptr<Mapping>(new Mapping(static_cast<std::uint8_t*>(data), size));
}

Mapping::~Mapping() {
    if (data_) ::munmap(data_, size_);
}

std::shared_ptr<std::uint8_t> BufferPool::take(std::size_t size) {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    {
        std::lock_guard lock(mutex_);
        // The smallest free buffer that holds the body.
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
        capacity = rounded(size);
        // Not zeroed: the body is copied over it at once.
        data = new (std::nothrow) std::uint8_t[capacity];
        if (!data) return nullptr;
    }
    std::weak_ptr<BufferPool> pool = weak_from_this();
    return std::shared_ptr<std::uint8_t>(data, [pool, capacity](std::uint8_t* p) {
        if (auto owner = pool.lock())
            owner->give_back(p, capacity);
        else
            delete[] p;
    });
}

void BufferPool::give_back(std::uint8_t* data, std::size_t capacity) {
    std::lock_guard lock(mutex_);
    free_.push_back({data, capacity});
    if (free_.size() <= kKept) return;
    // The smallest goes: the large ones are the dear ones to make again.
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const Free& a, const Free& b) {
        return a.capacity < b.capacity;
    });
    delete[] smallest->data;
    free_.erase(smallest);
}

std::size_t BufferPool::free_count() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

std::expected<ipc::SharedBytes, std::string> accept_body(Incoming incoming, std::uint64_t limit,
                                                         BufferPool& pool) {
    if (incoming.fds.size() != 1) return std::unexpected("a body comes in exactly one descriptor");
    const int fd = incoming.fds.front().get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_text("cannot inspect the body"));
    if (!S_ISREG(st.st_mode)) return std::unexpected("the body is not in shared memory");
    const auto actual = static_cast<std::uint64_t>(st.st_size);
    if (actual != incoming.size) return std::unexpected("the body's size does not match");
    if (incoming.length > incoming.size)
        return std::unexpected("the body is longer than its memory");
    if (incoming.size > limit) return std::unexpected("the body is too large");
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kFixedSize) != kFixedSize)
        return std::unexpected("the body's memory is not sealed");

    auto mapping = Mapping::map(fd, static_cast<std::size_t>(incoming.size), false);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    const std::shared_ptr<Mapping>& mapped = *mapping;
    const auto length = static_cast<std::size_t>(incoming.length);
    if ((seals & kImmutable) == kImmutable) {
        // Nobody can change these bytes any more: read them where they are.
        return ipc::SharedBytes{std::span<const std::uint8_t>(mapped->data(), length), mapped};
    }
    // The web process can still write here: copy before anyone looks.
    std::shared_ptr<std::uint8_t> buffer = pool.take(length);
    if (!buffer) return std::unexpected("the request is too large to be taken into memory");
    if (length) std::memcpy(buffer.get(), mapped->data(), length);
    return ipc::SharedBytes{std::span<const std::uint8_t>(buffer.get(), length), buffer};
}

std::expected<std::shared_ptr<Region>, std::string> Region::create(std::size_t size) {
    core::UniqueFd fd(::memfd_create("sorrel-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected(os_text("cannot make shared memory"));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return std::unexpected(os_text("cannot size shared memory"));
    // The web process gets this descriptor: it must not be able to shrink
    // the memory under our writes, nor change what may be sealed.
    if (::fcntl(fd.get(), F_ADD_SEALS, kFixedSize | F_SEAL_SEAL) != 0)
        return std::unexpected(os_text("cannot seal shared memory"));
    auto mapping = Mapping::map(fd.get(), size, true);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    return std::shared_ptr<Region>(new Region(std::move(fd), std::move(*mapping)));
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

std::expected<std::uint64_t, std::string> BulkTable::put_answer(std::span<const std::uint8_t> bytes,
                                                                Clock::time_point now) {
    if (bytes.size() > kLargest) return std::unexpected("the answer is too large");
    std::shared_ptr<Region> region;
    {
        std::lock_guard lock(mutex_);
        auto fits = std::find_if(free_.begin(), free_.end(),
                                 [&](const auto& r) { return r->size() >= bytes.size(); });
        if (fits != free_.end()) {
            region = std::move(*fits);
            free_.erase(fits);
        }
    }
    if (!region) {
        auto made = Region::create(rounded(bytes.size()));
        if (!made) return std::unexpected(std::move(made.error()));
        region = std::move(*made);
    }
    if (!bytes.empty()) std::memcpy(region->data(), bytes.data(), bytes.size());
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_++;
    answers_.emplace(id, Answer{std::move(region), bytes.size(), now});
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
    free_region(std::move(region));
}

void BulkTable::free_region(std::shared_ptr<Region> region) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(region));
    if (free_.size() <= kKeptRegions) return;
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
        return a->size() < b->size();
    });
    free_.erase(smallest);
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

}  // namespace shell::bulk
