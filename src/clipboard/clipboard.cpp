/*
 * Reads the clipboard for the page and writes a copied picture to it. Reads are bracketed by the
 * change count: it is taken before and compared after, so text, HTML or a picture from two
 * different copies is refused instead of mixed. Text and HTML reads go through retried, which
 * rides out a busy clipboard; a picture read makes single, longer attempts. A write first splits
 * its body with take_text into text, HTML and picture bytes, and touches the clipboard only when
 * both texts are valid.
 */
#include "clipboard/clipboard.hpp"

#include <algorithm>

#include "core/blocking.hpp"
#include "media/codec.hpp"

namespace clipboard {
namespace {

using core::Bytes;
using Kind = core::Error::Kind;
using Clock = std::chrono::steady_clock;

// The owner of a large picture may take a while to hand it over; that is no
// sign of a busy clipboard, so a picture read waits longer than a phase.
constexpr std::chrono::milliseconds kPictureWait{10'000};

// What the page is told when a read ends without an answer: cancelled, or the
// blocking pool gave none.
constexpr std::string_view kReadCancelledText = "the clipboard read was cancelled";

// Calls `read` with the time left in the phase until it is not busy or the
// phase is over.
template <class Read>
auto retried(std::stop_token stop, Read read) {
    // Only a timed_out failure is retried; success and every other failure return at once. The
    // last busy result is what the caller gets when the phase runs out or a stop arrives,
    // including a stop during the pause.
    auto begin = Clock::now();
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kPhase - (Clock::now() - begin));
        // The pause can overrun the phase: a try that fails at 490 ms sleeps 25 ms and comes back
        // at about 515, with -15 ms left. The floor gives that last try 1 ms instead of a negative
        // wait.
        auto result = read(std::max(left, std::chrono::milliseconds(1)));
        if (result || result.error().kind != Kind::timed_out) return result;
        if (Clock::now() - begin >= kPhase || stop.stop_requested()) return result;
        if (!core::sleep_for(stop, kRetryStep)) return result;
    }
}

// The standard description of the first bad sequence in `bytes`: how many
// bytes are invalid and where, or that the text ends inside a character.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
    // Walks the bytes one character at a time; `start` stays on the lead byte, so every message
    // names where the bad character begins, not the byte that broke it.
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    while (i < n) {
        std::uint8_t first = bytes[i];
        std::size_t start = i;
        auto invalid = [start](int length) {
            return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                   std::to_string(start);
        };
        auto incomplete = [start] {
            return "incomplete utf-8 byte sequence from index " + std::to_string(start);
        };
        if (first < 0x80) {
            ++i;
            continue;
        }
        // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF get width 0: they are stray continuation bytes,
        // overlong two-byte forms, or would pass U+10FFFF.
        int width = first >= 0xC2 && first <= 0xDF   ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
        if (width == 0) return invalid(1);
        if (i + 1 >= n) return incomplete();
        std::uint8_t second = bytes[i + 1];
        bool second_ok = false;
        if (width == 2) {
            second_ok = cont(second);
        } else if (width == 3) {
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one
            // above 0x9F would be a surrogate. So ED A0 80 at index 0 is reported as 1 invalid
            // byte from index 0.
            second_ok = first == 0xE0   ? second >= 0xA0 && second <= 0xBF
                        : first == 0xED ? second >= 0x80 && second <= 0x9F
                                        : cont(second);
        } else {
            // The same for four bytes: the lower bound after 0xF0 shuts out overlong forms, the
            // upper bound after 0xF4 anything above U+10FFFF.
            second_ok = first == 0xF0   ? second >= 0x90 && second <= 0xBF
                        : first == 0xF4 ? second >= 0x80 && second <= 0x8F
                                        : cont(second);
        }
        if (!second_ok) return invalid(1);
        // k counts the bytes that were good so far. E2 82 41 fails at k = 2 and gives "2 bytes
        // from index 0", while E2 82 at the end of the input is incomplete instead.
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            if (!cont(bytes[i + k])) return invalid(k);
        }
        i += static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool has(const std::vector<std::string>& targets, std::string_view name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
}

// A text read's outcome: the text; no text without a reason (nothing to
// read); no text with the platform's reason; or, for a busy clipboard, the
// failure of the whole read.
struct TextOrReason {
    std::optional<std::string> text;
    std::optional<std::string> reason;
};
core::Result<TextOrReason> text_or_reason(platform::ClipboardResult<std::string> read) {
    if (read) return TextOrReason{std::move(*read), std::nullopt};
    // Only a clipboard that stayed busy fails the whole read. Any other failure travels as the
    // reason next to a null text, so the HTML can still be delivered.
    switch (read.error().kind) {
        case Kind::not_found:
            return TextOrReason{};
        case Kind::timed_out:
            return std::unexpected(clipboard_error(std::move(read.error())));
        default:
            return TextOrReason{std::nullopt, read.error().message};
    }
}

core::Json optional_json(const std::optional<std::string>& text) {
    return text ? core::Json(*text) : core::Json(nullptr);
}

}  // namespace

core::Error clipboard_error(core::Error error) {
    if (error.kind == Kind::timed_out)
        return core::Error::make(Kind::timed_out, std::string(kBusyText));
    return error;
}

std::string clipboard_sequence(const platform::Clipboard& clipboard) {
    return std::to_string(clipboard.change_count());
}

core::Result<core::Json> read_clipboard_content(platform::Clipboard& clipboard,
                                                std::stop_token stop) {
    std::string before = clipboard_sequence(clipboard);
    auto opened = retried(stop, [&](auto wait) { return clipboard.open(wait, stop); });
    if (!opened) return std::unexpected(clipboard_error(std::move(opened.error())));
    auto text =
        text_or_reason(retried(stop, [&](auto wait) { return clipboard.text(wait, stop); }));
    if (!text) return std::unexpected(std::move(text.error()));
    auto html = retried(stop, [&](auto wait) { return clipboard.html(wait, stop); });
    // Checked after the last read, so it covers opening, text and HTML together. If another
    // program copied in between, the parts may not belong together and all of them are dropped.
    if (clipboard_sequence(clipboard) != before) return core::fail(std::string(kChangedText));
    core::Json out = core::Json::object();
    out["text"] = optional_json(text->text);
    // Unlike the text, a failed HTML read carries no reason and does not fail the command, even
    // when the clipboard was busy: the page sees null, as if there were no HTML.
    out["html"] = html ? core::Json(std::move(*html)) : core::Json(nullptr);
    out["sequence"] = before;
    out["textError"] = optional_json(text->reason);
    return out;
}

Bytes read_picture(platform::Clipboard& clipboard, std::stop_token stop) {
    auto targets = clipboard.targets(kPhase, stop);
    if (!targets) return {};
    // Copied files: a file manager may offer their icons as pictures too.
    if (has(*targets, "text/uri-list") || has(*targets, "x-special/gnome-copied-files")) return {};
    // PNG is preferred because it is passed on as it came; TIFF is used only when no PNG is
    // offered and has to be re-encoded. A failed read or conversion ends as empty bytes, the same
    // as no picture.
    if (has(*targets, "image/png")) {
        auto png = clipboard.data("image/png", kPictureWait, stop);
        return png ? std::move(*png) : Bytes{};
    }
    if (has(*targets, "image/tiff")) {
        auto tiff = clipboard.data("image/tiff", kPictureWait, stop);
        if (!tiff) return {};
        auto png = media::reencode(*tiff, media::Encoding::png, stop);
        return png ? std::move(*png) : Bytes{};
    }
    return {};
}

core::Result<Bytes> read_clipboard_picture(platform::Clipboard& clipboard,
                                           const std::optional<std::string>& sequence,
                                           std::stop_token stop) {
    // A missing sequence never matches: the page must say which copy it
    // read the text of.
    auto matches = [&] { return sequence && *sequence == clipboard_sequence(clipboard); };
    // The first check saves a slow read for a copy that is already outdated; the second, after the
    // read, catches a change made while the picture was being handed over. A changed clipboard is
    // therefore reported even when the read came back empty.
    if (!matches()) return core::fail(std::string(kChangedText));
    Bytes png = read_picture(clipboard, stop);
    if (!matches()) return core::fail(std::string(kChangedText));
    return png;
}

core::Result<std::pair<std::string, std::span<const std::uint8_t>>> take_text(
    std::span<const std::uint8_t> body) {
    if (body.size() < 4) return core::fail(Kind::invalid, std::string(kTruncatedText));
    // Held in 64 bits and compared with what remains after the prefix, so a huge length cannot
    // wrap round. The body 02 00 00 00 68 69 FF gives the text "hi" and leaves FF; a length of 3
    // would accept FF into the text and fail as bad UTF-8, and 4 is truncated.
    std::uint64_t length = read_u32(body);
    if (body.size() - 4 < length) return core::fail(Kind::invalid, std::string(kTruncatedText));
    auto text = body.subspan(4, length);
    if (auto bad = utf8_error(text)) return core::fail(Kind::invalid, std::move(*bad));
    return std::pair{std::string(core::as_text(text)), body.subspan(4 + length)};
}

core::Status write_clipboard_picture(platform::Clipboard& clipboard,
                                     std::span<const std::uint8_t> body, std::stop_token stop) {
    auto text = take_text(body);
    if (!text) return std::unexpected(std::move(text.error()));
    // The HTML is split from what followed the text, and whatever follows the HTML is the picture,
    // which needs no length of its own. Swapping the two calls would swap text and HTML.
    auto html = take_text(text->second);
    if (!html) return std::unexpected(std::move(html.error()));
    using Form = platform::ClipboardForm::Kind;
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    std::vector<platform::ClipboardForm> forms;
    forms.push_back({Form::html, bytes(html->first)});
    forms.push_back({Form::text, bytes(text->first)});
    forms.push_back({Form::png, Bytes(html->second.begin(), html->second.end())});
    // `write` answers a value only when it was refused; that reason is wrapped under the sentence
    // the page shows. All three forms go in one call.
    if (auto refused = clipboard.write(std::move(forms), stop))
        return std::unexpected(core::Error::wrap(Kind::refused, std::string(kWriteFailedText),
                                                 core::Error::text(std::move(*refused))));
    return {};
}

void register_commands(ipc::Registry& registry, CommandStates states) {
    using ipc::Answer;
    // `states` is copied into each handler but holds references, so the clipboard and the pool
    // must outlive the registry's handlers.
    registry.add0("read_clipboard_content", ipc::Runs::task, [states] {
        auto answer = core::on_blocking(states.blocking, core::current_stop_token(),
                                        [&clipboard = states.clipboard](std::stop_token stop) {
                                            return read_clipboard_content(clipboard, stop);
                                        });
        // Two layers of failure: the outer one means the pool gave no answer, the inner one that
        // the read itself failed and has its own message.
        if (!answer) return Answer::message(std::string(kReadCancelledText));
        if (!*answer) return Answer::message(answer->error());
        return Answer::ok(std::move(**answer));
    });
    registry.add<std::optional<std::string>>(
        "read_clipboard_picture", ipc::Runs::task, {"sequence"},
        [states](std::optional<std::string> sequence) {
            auto answer =
                core::on_blocking(states.blocking, core::current_stop_token(),
                                  [&clipboard = states.clipboard, sequence](std::stop_token stop) {
                                      return read_clipboard_picture(clipboard, sequence, stop);
                                  });
            if (!answer) return Answer::message(std::string(kReadCancelledText));
            if (!*answer) return Answer::message(answer->error());
            return Answer::raw(std::move(**answer));
        });
    registry.add<ipc::Raw>(
        "write_clipboard_picture", ipc::Runs::task, {""}, [states](ipc::Raw raw) {
            const auto body = raw.bytes();
            // No bytes means the call did not come with a raw body, which is the only form this
            // command accepts.
            if (!body) return Answer::message(std::string(kJsonBodyText));
            auto written =
                write_clipboard_picture(states.clipboard, *body, core::current_stop_token());
            if (!written) return Answer::message(written.error());
            return Answer::ok();
        });
}

}  // namespace clipboard
