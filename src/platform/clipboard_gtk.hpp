// The system clipboard through GTK (the CLIPBOARD selection), for the window
// program.
//
// GTK's clipboard lives on the main thread: each call posts its work there
// and waits for the answer, so call from a task, never from the main thread
// (refused as busy). A read asks the clipboard's owner, which may be another
// program; when no answer comes within the call's wait the clipboard counts
// as busy, and a late answer is dropped.
//
// The change count is ours: it rises on every "owner-change" of the
// clipboard, which GTK reports for other programs' copies and for ours.
#pragma once

#include <atomic>
#include <memory>

#include "platform/clipboard.hpp"

namespace platform {

class GtkClipboard final : public Clipboard {
  public:
    // Main thread: connects to the clipboard's owner changes.
    GtkClipboard();
    ~GtkClipboard() override;
    GtkClipboard(const GtkClipboard&) = delete;
    GtkClipboard& operator=(const GtkClipboard&) = delete;

    std::int64_t change_count() const override { return count_->load(); }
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
    std::shared_ptr<std::atomic<std::int64_t>> count_;
    unsigned long handler_ = 0;
};

}  // namespace platform
