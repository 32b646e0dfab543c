/*
 * Answers clipboard calls from a list in memory instead of the desktop. Reads of a single form all
 * go through one locked lookup, which first uses up a pending busy answer; opening and listing the
 * targets make the same check themselves. A write is turned into pairs of target and bytes and
 * replaces the whole content through the same path a test uses, so it raises the change count too.
 * The wait and the stop token are ignored, since nothing here waits for another program.
 */
#include "platform/clipboard_memory.hpp"

namespace platform {
namespace {

const core::Error kBusy = core::Error::make(core::Error::Kind::timed_out, "the clipboard is busy");
const core::Error kEmpty = core::Error::make(core::Error::Kind::not_found, "nothing in that form");

std::string target_of(ClipboardForm::Kind kind) {
    switch (kind) {
        case ClipboardForm::Kind::html:
            return "text/html";
        case ClipboardForm::Kind::text:
            return "text/plain";
        case ClipboardForm::Kind::png:
            return "image/png";
    }
    // Reached only by a value outside the three cases.
    return "";
}

}  // namespace

void MemoryClipboard::set(Content content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    // Raised under the same lock as the content, even when the new content equals the old.
    ++count_;
}

MemoryClipboard::Content MemoryClipboard::content() const {
    std::lock_guard lock(mutex_);
    return content_;
}

void MemoryClipboard::make_busy(int reads) {
    std::lock_guard lock(mutex_);
    busy_ = reads;
}

bool MemoryClipboard::take_busy() {
    // The caller must hold mutex_, which is not recursive, so locking it again here would
    // deadlock. After make_busy(2) two reads answer busy and the third works.
    if (busy_ <= 0) return false;
    --busy_;
    return true;
}

// Takes the lock itself, so call it without holding mutex_.
ClipboardResult<core::Bytes> MemoryClipboard::find(const std::string& target) {
    std::lock_guard lock(mutex_);
    if (take_busy()) return std::unexpected(kBusy);
    // When a target is listed twice, the first entry wins.
    for (const auto& [name, bytes] : content_)
        if (name == target) return bytes;
    return std::unexpected(kEmpty);
}

ClipboardResult<void> MemoryClipboard::open(std::chrono::milliseconds, std::stop_token) {
    std::lock_guard lock(mutex_);
    if (take_busy()) return std::unexpected(kBusy);
    return {};
}

ClipboardResult<std::string> MemoryClipboard::text(std::chrono::milliseconds, std::stop_token) {
    auto bytes = find("text/plain");
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(core::as_text(*bytes));
}

ClipboardResult<std::string> MemoryClipboard::html(std::chrono::milliseconds, std::stop_token) {
    auto bytes = find("text/html");
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(core::as_text(*bytes));
}

ClipboardResult<std::vector<std::string>> MemoryClipboard::targets(std::chrono::milliseconds,
                                                                   std::stop_token) {
    std::lock_guard lock(mutex_);
    if (take_busy()) return std::unexpected(kBusy);
    std::vector<std::string> out;
    for (const auto& entry : content_) out.push_back(entry.first);
    return out;
}

ClipboardResult<core::Bytes> MemoryClipboard::data(const std::string& target,
                                                   std::chrono::milliseconds, std::stop_token) {
    return find(target);
}

std::optional<std::string> MemoryClipboard::write(std::vector<ClipboardForm> forms,
                                                  std::stop_token) {
    Content content;
    for (auto& form : forms) content.emplace_back(target_of(form.kind), std::move(form.bytes));
    set(std::move(content));
    return std::nullopt;
}

}  // namespace platform
