// A mutex whose wait ends when the waiting task is stopped, and whose hold
// is an owned, movable value: it can travel with the work that holds it (to
// the blocking pool and back) and is released wherever it is dropped.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace core {

class StopMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

      private:
        friend class StopMutex;
        explicit Guard(StopMutex& mutex) : mutex_(&mutex) {}
        void release() {
            if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
        }
        StopMutex* mutex_;
    };

    StopMutex() = default;
    StopMutex(const StopMutex&) = delete;
    StopMutex& operator=(const StopMutex&) = delete;

    // Waits for the mutex; nothing when `stop` was requested first.
    std::optional<Guard> lock(std::stop_token stop) {
        std::unique_lock guard(mutex_);
        if (!free_.wait(guard, stop, [&] { return !held_; })) return std::nullopt;
        held_ = true;
        return Guard(*this);
    }

  private:
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }
    std::mutex mutex_;
    std::condition_variable_any free_;
    bool held_ = false;
};

}  // namespace core
