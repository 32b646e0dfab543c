// The frames a relayed request sends on its channel, kept as the page
// receives them, for tests of the provider relay and the Copilot bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ipc/request.hpp"

namespace testing_support {

class RelayFrames : public ipc::ChannelSink {
  public:
    bool send(std::uint32_t, const core::Json& message) override {
        std::lock_guard guard(mutex_);
        frames_.push_back(message);
        changed_.notify_all();
        return true;
    }
    // Waits until a frame of `kind` has arrived.
    void wait_for(const std::string& kind) {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] {
            for (const auto& f : frames_)
                if (f["kind"] == kind) return true;
            return false;
        });
    }
    // Waits until `n` frames have arrived; false when `limit` passed first.
    bool wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return frames_.size() >= n; });
    }
    std::vector<core::Json> all() {
        std::lock_guard guard(mutex_);
        return frames_;
    }
    // The kinds in order, each followed by a space.
    std::string kinds() {
        std::string out;
        for (const auto& f : all()) out += f["kind"].get<std::string>() + " ";
        return out;
    }
    // The text of every data frame, joined.
    std::string data() {
        std::string out;
        for (const auto& f : all())
            if (f["kind"] == "data") out += f["text"].get<std::string>();
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<core::Json> frames_;
};

}  // namespace testing_support
