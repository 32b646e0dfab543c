// The system clipboard. One interface, two implementations: GTK's clipboard
// for the window program (clipboard_gtk.hpp) and a clipboard in memory for the
// headless driver and the unit tests (clipboard_memory.hpp).
//
// The clipboard has no change count of its own on this system, so every
// implementation keeps one: it rises whenever the clipboard's content or
// owner changes, ours included.
//
// Threads: any but the main thread for the reads and writes (the GTK one does
// its work there and waits for it); change_count() from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace platform {

// Why a read gave nothing: kind not_found (nothing in the asked form), kind
// timed_out (the owner did not answer in time), or anything else, whose
// message says what.
template <class T>
using ClipboardResult = core::Result<T>;

// One form of the content a write puts on the clipboard.
struct ClipboardForm {
    enum class Kind { html, text, png };
    Kind kind;
    core::Bytes bytes;  // UTF-8 for html and text
};

class Clipboard {
  public:
    virtual ~Clipboard() = default;

    // The change count: rises on every change of the clipboard.
    virtual std::int64_t change_count() const = 0;

    // Every read waits at most `wait` for the clipboard's owner to answer;
    // an owner that does not answer in time is reported busy.

    // Makes sure the clipboard can be reached at all.
    virtual ClipboardResult<void> open(std::chrono::milliseconds wait, std::stop_token stop) = 0;
    virtual ClipboardResult<std::string> text(std::chrono::milliseconds wait,
                                              std::stop_token stop) = 0;
    virtual ClipboardResult<std::string> html(std::chrono::milliseconds wait,
                                              std::stop_token stop) = 0;
    // The forms the content is offered in, as MIME types or target names.
    virtual ClipboardResult<std::vector<std::string>> targets(std::chrono::milliseconds wait,
                                                              std::stop_token stop) = 0;
    // The content in the form `target`, unchanged.
    virtual ClipboardResult<core::Bytes> data(const std::string& target,
                                              std::chrono::milliseconds wait,
                                              std::stop_token stop) = 0;

    // Replaces the content with `forms`, offered in their order. The text
    // form stands for every plain-text target. Where the desktop has a
    // clipboard manager, it is asked to keep the content after the program
    // ends. An error text when the clipboard refused.
    virtual std::optional<std::string> write(std::vector<ClipboardForm> forms,
                                             std::stop_token stop) = 0;
};

}  // namespace platform
