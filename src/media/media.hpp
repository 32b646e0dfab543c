// Pictures for the page: the picture panel (insert and recognition modes),
// the photo picker and the device picture import, all answered as picture
// frames (frame.hpp).
//
// The panels are the dialogs interface's (platform/dialogs.hpp); nothing here
// needs a window. Picture import from a nearby device has no trigger on this
// system: its core (the accept flag the menus set, the stored frame, the
// event) is kept so the page's side of it works as specified, and installing
// it answers why it is unavailable.
//
// Threads: the pickers block until the user is done and read files, so they
// run in command tasks; the stored device picture and the remembered boxes
// (State) are guarded by a mutex held only for a copy or a swap.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_menu/menus.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "media/frame.hpp"
#include "platform/dialogs.hpp"

namespace media {

inline constexpr std::string_view kTooLargeText = "고른 그림의 용량이 50 MB를 넘습니다.";
inline constexpr std::string_view kPhotoClosedText = "사진 고르기 창이 닫혔습니다";
inline constexpr std::string_view kUnreadablePhotoText = "사진을 읽지 못했습니다";
inline constexpr std::string_view kJpegFailedText = "사진을 JPEG로 바꾸지 못했습니다";
inline constexpr std::string_view kDefaultPhotoName = "사진";
// All pictures of one recognition pick together.
inline constexpr std::uint64_t kRecognitionBudget = 52'428'800;

// The seven option boxes of the insert panel, in label order: 0 "문서에
// 포함" (shown, never enabled, never part of the answer), 1 treatAsChar,
// 2 mouseSize, 3 caption, 4 fitCell, 5 previous, 6 autoRotate.
namespace choice {

using Boxes = std::array<bool, 7>;
inline constexpr Boxes kInitial{true, true, false, false, false, false, false};

// Which boxes can be changed, given the checked ones.
Boxes enabled(const Boxes& checked, bool in_cell);
// The insert options the boxes stand for: a checked box that its rule
// disables counts as off.
PictureOptions options(const Boxes& checked, bool in_cell);

}  // namespace choice

// What the picture commands keep between calls, in memory only. The program
// has one (its App builds it); tests make their own. Thread-safe.
class State {
  public:
    // The boxes as the last confirmed insert panel left them (kInitial at
    // first).
    choice::Boxes last_boxes() const;
    void remember(const choice::Boxes& boxes);
    // The frame the last device import left, taken (the store is empty after).
    core::Bytes take_device_picture();
    void store_device_picture(core::Bytes frame);

  private:
    mutable std::mutex mutex_;
    choice::Boxes last_boxes_ = choice::kInitial;
    core::Bytes device_picture_;
};

// The panel as each mode shows it; the insert mode's boxes start from
// `last`, the boxes the last confirmed insert panel left.
platform::PicturePanelRequest panel_request(const choice::Boxes& last, bool insert, bool in_cell);

// `pick_picture`: an insert answers one frame with its options (and keeps
// the boxes in `state`), a recognition a frame list (at most
// kRecognitionBudget bytes of pictures); a cancelled panel an empty body.
core::Result<core::Bytes> pick_picture(platform::Dialogs& dialogs, State& state, bool insert,
                                       bool in_cell, std::stop_token stop);

// Picture data as the page takes it: JPEG and PNG (known by their first
// bytes) unchanged, a picture of the other types the codec reads decoded and
// written as JPEG. A picture of any other type, one announcing more than the
// pixel budget (refused before any of its pixels is decoded), and one whose
// conversion `stop` ends, are refused as unreadable.
struct Converted {
    std::string extension;  // "jpg" or "png"
    core::Bytes bytes;
};
core::Result<Converted> picture_bytes(core::Bytes data, std::stop_token stop = {});

// `pick_photo`: one frame named after the photo with the extension of what
// it holds; an empty body when nothing was picked. The panel offers the
// types picture_bytes reads (codec.hpp's kReadExtensions).
core::Result<core::Bytes> pick_photo(platform::Dialogs& dialogs, std::stop_token stop);

// The device import's part that needs no device. A picture arrives as data
// of one of the types "public.png", "public.jpeg" or "public.tiff".
namespace device_import {

// Where the program would hook the import into the window; there is no such
// hook on this system, so this answers why.
std::optional<std::string> install();

// Whether the import takes pictures of `return_type` (nothing is sent):
// only while the menus hold an enabled "insert/insert.iphone" item.
bool accepts(const app_menu::DeviceImport& import, const std::optional<std::string>& send_type,
             std::string_view return_type);

// Takes the delivered picture: stores it in `state` as the frame
// "iPhone.png" or "iPhone.jpg" and tells the page with "app-menu-command"
// {"id":"insert.iphone"}. False (nothing stored or sent) when no type has
// data or the picture cannot be converted.
using Pasteboard = std::function<std::optional<core::Bytes>(std::string_view type)>;
bool read_selection(const Pasteboard& pasteboard, ipc::EventSink& events, State& state);

}  // namespace device_import

// Registers `pick_picture`, `pick_photo` and `take_device_picture`.
void register_commands(ipc::Registry& registry, platform::Dialogs& dialogs, State& state);

}  // namespace media
