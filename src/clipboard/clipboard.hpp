// The page's clipboard commands: its text and HTML with the change number
// ("sequence") they were read at, its picture as PNG checked against that
// number, and a copied picture written as HTML, text and PNG at once.
//
// The clipboard is the platform's (platform/clipboard.hpp). A read that
// finds it busy (its owner does not answer) retries every 25 ms until
// 500 ms have passed since the phase began; opening, text and HTML are
// phases of their own.
//
// Threads: the reads block and run on the blocking pool; the write runs in
// its command task. None of them may run on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/clipboard.hpp"

namespace clipboard {

inline constexpr std::string_view kBusyText =
    "다른 프로그램이 클립보드를 쓰고 있습니다. 잠시 뒤 다시 붙여 주세요";
inline constexpr std::string_view kChangedText = "클립보드 내용이 바뀌었습니다. 다시 붙여 주세요";
inline constexpr std::string_view kJsonBodyText = "그림 복사는 원시 요청으로만 받는다";
inline constexpr std::string_view kTruncatedText = "그림 복사 요청이 잘렸습니다";
inline constexpr std::string_view kWriteFailedText = "클립보드에 그림을 쓰지 못했습니다";

inline constexpr std::chrono::milliseconds kRetryStep{25};
inline constexpr std::chrono::milliseconds kPhase{500};

// The failure the page reads: busy has its own sentence, anything else is
// the platform's description.
core::Error clipboard_error(core::Error error);

// The change count in decimal.
std::string clipboard_sequence(const platform::Clipboard& clipboard);

// {"text","html","sequence","textError"}, in this order.
core::Result<core::Json> read_clipboard_content(platform::Clipboard& clipboard,
                                                std::stop_token stop);

// The picture as PNG, refused when the change count is not `sequence`
// before and after the read. Empty when there is none, and when the
// clipboard holds copied files (their icons are no picture).
core::Result<core::Bytes> read_clipboard_picture(platform::Clipboard& clipboard,
                                                 const std::optional<std::string>& sequence,
                                                 std::stop_token stop);
core::Bytes read_picture(platform::Clipboard& clipboard, std::stop_token stop);

// Splits one text (a 32-bit little-endian length, then that many bytes of
// UTF-8) off the front of `body`: the text and what follows it.
core::Result<std::pair<std::string, std::span<const std::uint8_t>>> take_text(
    std::span<const std::uint8_t> body);

// The body of `write_clipboard_picture` (text, HTML, PNG bytes) put on the
// clipboard as HTML, text and PNG, in that order.
core::Status write_clipboard_picture(platform::Clipboard& clipboard,
                                     std::span<const std::uint8_t> body, std::stop_token stop);

struct CommandStates {
    platform::Clipboard& clipboard;
    core::TaskPool& blocking;
};

// Registers `read_clipboard_content`, `read_clipboard_picture` and
// `write_clipboard_picture`.
void register_commands(ipc::Registry& registry, CommandStates states);

}  // namespace clipboard
