// A stand-in for the main loop of code that posts work to it: posted jobs
// wait until the test turns the loop.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace testing_support {

class PostedJobs {
  public:
    using Post = std::function<void(std::function<void()>)>;

    // Posts to this loop; callable from any thread.
    Post post() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        };
    }

    // Runs the jobs in the order posted, and the ones they post, until none is
    // left.
    void run() {
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace testing_support
