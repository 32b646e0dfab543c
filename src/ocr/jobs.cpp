/*
 * Starts the recognition worker and reads its answer, and keeps the two things that order work in
 * the main process: a table of cancellable jobs and a queue lock. A job id leads to a stop token;
 * closing the job signals that token, and both a queued wait and a running worker watch it. The
 * queue hands out rising numbers and serves them in turn, so a caller takes a place, waits on it,
 * then runs the worker while still holding it.
 */
#include "ocr/jobs.hpp"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"
#include "core/worker_process.hpp"
#include "ocr/worker/texts.hpp"
#include "ocr/worker/worker.hpp"

namespace ocr {

bool run_worker_if_requested(int argc, char** argv) {
    // Exactly these 12 bytes: no prefix, suffix or other spelling counts.
    if (argc < 2 || std::string_view(argv[1]) != "--ocr-worker") return false;
    worker::Fault fault = worker::Fault::none;
    std::uint64_t ceiling = worker::kDataCeiling;
#ifdef SORREL_TEST_SEAMS
    // The worker's own test settings, read once at its start.
    if (const char* act = std::getenv("SORREL_TEST_OCR_WORKER"); act && *act)
        fault = worker::fault_named(act);
    // The shift turns MiB into bytes: 512 becomes 536870912. Text that does not start with a
    // number gives a ceiling of 0.
    if (const char* mib = std::getenv("SORREL_TEST_OCR_WORKER_CEILING_MB"); mib && *mib)
        ceiling = std::strtoull(mib, nullptr, 10) << 20;
#endif
    worker::serve(argc, argv, fault, ceiling);
    return true;
}

Settings default_settings() {
    Settings s;
    s.service = SORREL_OCR_MODEL_HOST;
    return s;
}

std::string Jobs::open() {
    std::stop_source replaced;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = std::to_string(next_id_++);
        auto [it, inserted] = jobs_.try_emplace(id);
        // The old source is taken out and a fresh one put in, so the new job does not start out
        // cancelled.
        if (!inserted) replaced = std::exchange(it->second, std::stop_source());
    }
    // A job left open under the same id (the counter wrapped) ends here.
    replaced.request_stop();
    return id;
}

core::Result<std::stop_token> Jobs::cancellation(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end())
        return core::fail(core::Error::Kind::cancelled, std::string(kCancelledText));
    // The token shares the source's state, so it still sees the stop request after the job has
    // left the table.
    return it->second.get_token();
}

void Jobs::close(const std::string& id) {
    // Declared outside the lock because request_stop runs stop callbacks on this thread; one that
    // used the table would deadlock if the mutex were still held.
    std::stop_source removed(std::nostopstate);
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return;
        removed = std::move(it->second);
        jobs_.erase(it);
    }
    removed.request_stop();
}

void Jobs::cancel_all() {
    std::unordered_map<std::string, std::stop_source> removed;
    {
        std::lock_guard lock(mutex_);
        // The id counter is not reset, so an old page's late call does not hit a new job.
        removed.swap(jobs_);
    }
    for (auto& [id, source] : removed) source.request_stop();
}

FifoLock::Place FifoLock::take() {
    std::lock_guard lock(mutex_);
    return Place(this, next_++);
}

void FifoLock::leave(std::uint64_t number) {
    {
        std::lock_guard lock(mutex_);
        if (number != serving_) {
            left_.insert(number);
            return;
        }
        // With 3 being served and 4 and 5 in left_, leaving 3 moves serving_ to 4, then past both
        // to 6.
        ++serving_;
        // Skip the places given up while waiting.
        while (!left_.empty() && *left_.begin() == serving_) {
            left_.erase(left_.begin());
            ++serving_;
        }
    }
    // All waiters share one condition, so waking just one could pick a thread whose turn it is
    // not.
    turn_.notify_all();
}

FifoLock::Place::Place(Place&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), number_(other.number_) {}

FifoLock::Place& FifoLock::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // The place held so far is given up first; otherwise the queue would stop at its number
        // for good.
        if (lock_) lock_->leave(number_);
        lock_ = std::exchange(other.lock_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

FifoLock::Place::~Place() {
    if (lock_) lock_->leave(number_);
}

bool FifoLock::Place::wait(std::stop_token stop) {
    if (!lock_) return false;
    std::unique_lock lock(lock_->mutex_);
    // The stop request is looked at before the turn, every time.
    lock_->turn_.wait(lock, stop, [&] { return lock_->serving_ == number_; });
    if (stop.stop_requested()) {
        // leave() locks the same mutex, so it must be free by then. Clearing lock_ keeps the
        // destructor from leaving a second time.
        lock.unlock();
        FifoLock* owner = std::exchange(lock_, nullptr);
        owner->leave(number_);
        return false;
    }
    return true;
}

core::Result<std::string> recognize_in_worker(const std::filesystem::path& models,
                                              std::span<const std::uint8_t> picture,
                                              std::stop_token job, const Settings& settings) {
    auto generic = [] { return core::fail(std::string(worker::kGenericText)); };
    auto out =
        core::run_worker({"--ocr-worker", models.string()}, picture, job, settings.worker_limit);
    if (!out) {
        if (out.error() == core::WorkerFailure::cancelled)
            return core::fail(core::Error::Kind::cancelled, std::string(kCancelledText));
        return generic();
    }
    auto reply =
        core::parse_json(std::string_view(reinterpret_cast<const char*>(out->data()), out->size()));
    // Only an object with a single string member counts, such as {"Ok":"text"}; {"Ok":1} or a
    // second member gives the generic sentence.
    if (!reply || !reply->is_object() || reply->size() != 1) return generic();
    auto member = reply->begin();
    if (!member.value().is_string()) return generic();
    if (member.key() == "Ok") return member.value().get<std::string>();
    // The worker's sentence, shown as it stands.
    if (member.key() == "Err") return core::fail(member.value().get<std::string>());
    return generic();
}

}  // namespace ocr
