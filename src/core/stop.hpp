// Small joints between stop tokens and the waits that must notice them.
//
// Threads: any. A stop callback runs on the thread that requests the stop,
// or at once in the constructor when the token was requested already.
#pragma once

#include <functional>
#include <stop_token>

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

}  // namespace core
