// Small joints between stop tokens and the waits that must notice them.
//
// Threads: any. A stop callback runs on the thread that requests the stop,
// or at once in the constructor when the token was requested already.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/unique_fd.hpp"

namespace core {

// An eventfd that becomes readable once `stop` is requested, so a poll()
// waiting on sockets or pipes watches it beside them and wakes for the stop.
class StopWake {
  public:
    explicit StopWake(std::stop_token stop);
    int fd() const { return fd_.get(); }
    // False when no eventfd could be made (the wake then never fires).
    bool valid() const { return bool(fd_); }

  private:
    UniqueFd fd_;
    std::stop_callback<std::function<void()>> callback_;
};

// A stop source of our own that is requested as soon as either token is (an
// empty token never is), or when request_stop() is called: a wait can then
// be ended for a reason of its own (a time limit, a moved session) as well
// as by its caller.
class LinkedStop {
  public:
    explicit LinkedStop(std::stop_token a, std::stop_token b = {})
        : a_(std::move(a), Forward{&source_}), b_(std::move(b), Forward{&source_}) {}
    LinkedStop(const LinkedStop&) = delete;
    LinkedStop& operator=(const LinkedStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    bool stop_requested() const { return source_.stop_requested(); }
    void request_stop() { source_.request_stop(); }

  private:
    struct Forward {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    // First: the callbacks below may request it while they are made.
    std::stop_source source_;
    std::stop_callback<Forward> a_, b_;
};

// A lock whose waiters give up when their stop token is requested: a holder
// may keep it for a long step (a process start, a connection attempt, an
// upload, an install), and a cancelled request must not wait for that. The
// hold is an owned, movable value, so it can travel with the work that holds
// it (to the blocking pool and back) and is released wherever it is dropped.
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

    // Waits until the lock is free and takes it. Nothing, and nothing held,
    // when `stop` is requested first (or already was while it is held).
    std::optional<Guard> lock(std::stop_token stop);

  private:
    void unlock();

    std::mutex mutex_;
    std::condition_variable_any freed_;
    bool held_ = false;
};

}  // namespace core
