// The clipboard-manager facility: text and HTML through the program's
// clipboard.
#include <chrono>
#include <optional>
#include <vector>

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "shell_facilities/gtk_facilities.hpp"

namespace shell_facilities {
namespace {

using ipc::Answer;
using ipc::Runs;

// Answers two cases: there is no clipboard to ask, and the clipboard reports not_found.
constexpr const char* kNoText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
// How long a text read waits for the clipboard's owner.
constexpr std::chrono::milliseconds kClipboardWait{2000};

}  // namespace

// The handlers keep their own copy of `h` and ask it for the clipboard at each call, so commands
// can be registered before a clipboard exists.
void register_clipboard_facility(ipc::Registry& registry, const WindowHandles& h) {
    registry.add0("plugin:clipboard-manager|read_text", Runs::task, [h] {
        platform::Clipboard* clipboard = h.clipboard ? h.clipboard() : nullptr;
        if (!clipboard) return Answer::message(kNoText);
        // Can block for up to two seconds, which is why this command runs as a task while the
        // writes run as sync.
        auto text = clipboard->text(kClipboardWait, core::current_stop_token());
        if (text) return Answer::ok(std::move(*text));
        // Only not_found becomes the fixed text; other failures, such as a wait that ran out, pass
        // on their own error.
        if (text.error().kind == core::Error::Kind::not_found) return Answer::message(kNoText);
        return Answer::message(text.error());
    });
    auto write = [h](std::vector<platform::ClipboardForm> forms) {
        platform::Clipboard* clipboard = h.clipboard ? h.clipboard() : nullptr;
        if (!clipboard) return Answer::message("the clipboard is not ready");
        // The write gives back a value only when it is refused, so an empty result means success.
        if (auto refused = clipboard->write(std::move(forms), core::current_stop_token()))
            return Answer::message(std::move(*refused));
        return Answer::ok();
    };
    using Kind = platform::ClipboardForm::Kind;
    registry.add<std::string, std::optional<std::string>>(
        "plugin:clipboard-manager|write_text", Runs::sync, {"text", "label"},
        [write](std::string text, std::optional<std::string>) {
            // The label is accepted so that the page's arguments decode, then dropped.
            return write({{Kind::text, core::Bytes(text.begin(), text.end())}});
        });
    registry.add<std::string, std::optional<std::string>>(
        "plugin:clipboard-manager|write_html", Runs::sync, {"html", "altText"},
        [write](std::string html, std::optional<std::string> alt) {
            std::vector<platform::ClipboardForm> forms{
                {Kind::html, core::Bytes(html.begin(), html.end())}};
            // With altText the same write offers two forms, HTML first and plain text second;
            // without it no plain form is made from the HTML.
            if (alt) forms.push_back({Kind::text, core::Bytes(alt->begin(), alt->end())});
            return write(std::move(forms));
        });
}

}  // namespace shell_facilities
