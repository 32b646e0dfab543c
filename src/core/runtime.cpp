/*
 * Runs queued jobs on worker threads that are started on demand and then stay until the pool is
 * destroyed. Spawning queues a job with its own stop source; a worker takes it, publishes its
 * token for current_stop_token and runs it with the mutex released. That one mutex guards the
 * queue, the thread list and both counters, which the idle waits read too.
 */
#include "core/runtime.hpp"

namespace core {
namespace {
thread_local std::stop_token this_task_token;
}

std::stop_token current_stop_token() {
    return this_task_token;
}

TaskPool::TaskPool(Options options) : options_(std::move(options)) {
    // With a limit of zero, spawn would queue work that no thread ever takes.
    if (options_.max_threads == 0) options_.max_threads = 1;
}

TaskPool::~TaskPool() {
    shutdown_.request_stop();
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    wake_.notify_all();
    // jthread joins on destruction; workers leave their loop on shutdown.
    threads_.clear();
}

TaskHandle TaskPool::spawn(std::function<void(std::stop_token)> work) {
    std::stop_source source;
    TaskHandle handle(source);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Job{std::move(work), source});
        // A worker already woken still counts as idle until it gets the mutex, so idle workers are
        // weighed against all queued jobs: one idle and two queued starts another thread.
        if (idle_threads_ < queue_.size() && threads_.size() < options_.max_threads) {
            threads_.emplace_back([this] { worker_loop(); });
        }
    }
    wake_.notify_one();
    return handle;
}

void TaskPool::worker_loop() {
    std::stop_token shutdown = shutdown_.get_token();
    std::unique_lock lock(mutex_);
    while (!shutdown.stop_requested()) {
        ++idle_threads_;
        wake_.wait(lock, shutdown, [&] { return !queue_.empty(); });
        --idle_threads_;
        if (shutdown.stop_requested()) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        {
            // A pool shutdown cancels the running task as well.
            std::stop_callback on_shutdown(shutdown, [&] { job.source.request_stop(); });
            this_task_token = job.source.get_token();
            try {
                job.work(job.source.get_token());
            } catch (...) {
                // Command edges answer before this point; nothing useful remains.
            }
            this_task_token = {};
        }
        // The captures are destroyed with the mutex free, so their destructors may call spawn, and
        // before the task stops counting as running.
        job = Job{};
        lock.lock();
        --running_;
        if (running_ == 0 && queue_.empty()) idle_.notify_all();
    }
}

void TaskPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

bool TaskPool::wait_idle(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return idle_.wait(lock, stop, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t TaskPool::busy() const {
    std::lock_guard lock(mutex_);
    return running_ + queue_.size();
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto deadline = std::chrono::steady_clock::now() + duration;
    // The predicate stays false, so a spurious wake goes back to waiting.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace core
