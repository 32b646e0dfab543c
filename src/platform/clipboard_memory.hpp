// A clipboard in memory: the headless driver's and the unit tests'. Content
// is a list of (target, bytes) in offered order; text is "text/plain", HTML
// "text/html" and a picture "image/png", as a write puts them. Tests may set
// any targets and make the next reads find the clipboard busy.
//
// Threads: any (a mutex guards the content).
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/clipboard.hpp"

namespace platform {

class MemoryClipboard final : public Clipboard {
  public:
    using Content = std::vector<std::pair<std::string, core::Bytes>>;

    // Replaces the content, as another program would.
    void set(Content content);
    Content content() const;
    // The next `reads` reads (open, text, html, targets or data) answer busy.
    void make_busy(int reads);

    std::int64_t change_count() const override { return count_.load(); }
    ClipboardResult<void> open(std::chrono::milliseconds wait, std::stop_token stop) override;
    ClipboardResult<std::string> text(std::chrono::milliseconds wait,
                                      std::stop_token stop) override;
    ClipboardResult<std::string> html(std::chrono::milliseconds wait,
                                      std::stop_token stop) override;
    ClipboardResult<std::vector<std::string>> targets(std::chrono::milliseconds wait,
                                                      std::stop_token stop) override;
    ClipboardResult<core::Bytes> data(const std::string& target, std::chrono::milliseconds wait,
                                      std::stop_token stop) override;
    std::optional<std::string> write(std::vector<ClipboardForm> forms,
                                     std::stop_token stop) override;

  private:
    bool take_busy();
    ClipboardResult<core::Bytes> find(const std::string& target);

    mutable std::mutex mutex_;
    Content content_;
    int busy_ = 0;
    std::atomic<std::int64_t> count_{0};
};

}  // namespace platform
