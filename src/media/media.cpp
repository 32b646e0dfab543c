/*
 * Turns a picture chosen in a panel, or delivered by the device import, into framed bytes for the
 * page. Insert and recognition share one panel call and then part: insert frames one file with its
 * options, recognition frames a list under a shared byte budget. Photos and device pictures first
 * pass through picture_bytes, which settles their format. State links separate commands: an insert
 * leaves its boxes for the next panel, and read_selection leaves a frame for take_device_picture.
 * The command handlers hold the dialogs and the state by reference, so both must outlive the
 * registered commands.
 */
#include "media/media.hpp"

#include <algorithm>
#include <mutex>

#include "app_menu/menus.hpp"
#include "core/log.hpp"
#include "file_io/read_file.hpp"
#include "media/codec.hpp"

namespace media {
namespace {

using core::Bytes;
using Kind = core::Error::Kind;

// The index is the box number: panel_request pairs label, column and remembered value by it, and
// choice::enabled and choice::options read the same positions. Reordering one means reordering
// all.
constexpr std::array<const char*, 7> kLabels{
    "문서에 포함",
    "글자처럼 취급",
    "마우스로 크기 지정",
    "캡션에 파일 이름 넣기",
    "셀 크기에 맞추어 삽입",
    "앞 개체 속성 적용",
    "촬영 정보 반영하여 자동 회전",
};
// Column of each box: 0, 3, 6 | 1, 4 | 2, 5.
constexpr std::array<int, 7> kColumns{0, 1, 2, 0, 1, 2, 0};

// The panel's list may differ in length from Boxes: missing entries stay false and extra ones are
// ignored.
choice::Boxes boxes_of(const std::vector<bool>& checked) {
    choice::Boxes out{};
    for (std::size_t i = 0; i < out.size() && i < checked.size(); ++i) out[i] = checked[i];
    return out;
}

// A chosen picture that cannot be read: the system's text with its number
// for a failed call; a file refused without one (a FIFO or device in the
// picture's place) gets the sentence documents get, never the bare kind.
std::unexpected<core::Error> read_failure(const file_io::IoError& error) {
    return error.os_code() ? file_io::fail_plain(error) : file_io::fail_io(error, false);
}

// The size test comes first because std::equal would otherwise read past the end of short data.
bool starts_with(const Bytes& data, std::initializer_list<std::uint8_t> magic) {
    if (data.size() < magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), data.begin());
}

}  // namespace

choice::Boxes State::last_boxes() const {
    std::lock_guard lock(mutex_);
    return last_boxes_;
}

void State::remember(const choice::Boxes& boxes) {
    std::lock_guard lock(mutex_);
    last_boxes_ = boxes;
}

// The swap empties the store in the same locked step, so two calls cannot both get one picture;
// with nothing stored the result is empty.
Bytes State::take_device_picture() {
    Bytes taken;
    std::lock_guard lock(mutex_);
    taken.swap(device_picture_);
    return taken;
}

// A frame nobody took is replaced. The old bytes end up in the parameter, which is freed after the
// lock is released.
void State::store_device_picture(Bytes frame) {
    std::lock_guard lock(mutex_);
    device_picture_.swap(frame);
}

namespace choice {

// Sizing by mouse (2) and treating as a character (1) exclude each other. With only 0 and 1
// checked outside a cell, boxes 1, 3, 5 and 6 can be changed; with 1 off and 2 on, box 5 is locked
// as well and box 2 opens.
Boxes enabled(const Boxes& c, bool in_cell) {
    return {false, true, !c[1], true, c[1] && in_cell, c[1] || !c[2], true};
}

// Repeats the rules of enabled, so the two must change together. With 1, 2 and 5 checked,
// mouse_size comes out false because 1 wins, while previous stays true.
PictureOptions options(const Boxes& c, bool in_cell) {
    return {.treat_as_char = c[1],
            .mouse_size = c[2] && !c[1],
            .caption = c[3],
            .fit_cell = c[4] && c[1] && in_cell,
            .previous = c[5] && (c[1] || !c[2]),
            .auto_rotate = c[6]};
}

}  // namespace choice

platform::PicturePanelRequest panel_request(const choice::Boxes& last, bool insert, bool in_cell) {
    platform::PicturePanelRequest request;
    // Recognition sets neither boxes nor an enabled rule, so `last` and `in_cell` play no part in
    // it.
    if (!insert) {
        request.message = "그림에서 글자 가져오기";
        request.extensions = {"png", "jpg",  "jpeg", "heic", "heif",
                              "tif", "tiff", "gif",  "bmp",  "webp"};
        request.multiple = true;
        return request;
    }
    request.message = "그림 넣기";
    request.extensions = {"png", "jpg", "jpeg", "gif", "bmp"};
    for (std::size_t i = 0; i < last.size(); ++i)
        request.boxes.push_back({kLabels[i], kColumns[i], last[i]});
    // `in_cell` is captured by value because the panel calls this after panel_request has
    // returned. The answer has one entry per box, whatever length `now` has.
    request.enabled = [in_cell](const std::vector<bool>& now) {
        choice::Boxes on = choice::enabled(boxes_of(now), in_cell);
        return std::vector<bool>(on.begin(), on.end());
    };
    return request;
}

core::Result<Bytes> pick_picture(platform::Dialogs& dialogs, State& state, bool insert,
                                 bool in_cell, std::stop_token stop) {
    auto request = panel_request(state.last_boxes(), insert, in_cell);
    auto reply = dialogs.picture_panel(request, stop);
    // The reply has three layers: whether there was an answer, whether it succeeded, and whether
    // something was chosen. A missing answer and a missing choice both give an empty body; only a
    // failed panel is passed on as an error.
    if (!reply || (*reply && !**reply)) return Bytes{};
    if (!*reply) return std::unexpected(std::move(reply->error()));
    platform::PicturePanelChoice chosen = std::move(***reply);
    if (chosen.paths.empty()) return Bytes{};

    if (insert) {
        // The boxes are kept before any file is read: a read failure after
        // the user confirmed still remembers what they chose.
        choice::Boxes checked = boxes_of(chosen.checked);
        state.remember(checked);
        const auto& path = chosen.paths.front();
        auto bytes = file_io::read_regular_file(path);
        if (!bytes) return read_failure(bytes.error());
        return frame(picture_name(path), choice::options(checked, in_cell), *bytes);
    }

    std::vector<std::pair<std::string, Bytes>> pictures;
    // What is left for the remaining files: after one of 30,000,000 bytes, the next read gets a
    // limit of 22,428,800. The unsigned subtraction below relies on a read never returning more
    // than its limit.
    std::uint64_t budget = kRecognitionBudget;
    for (const auto& path : chosen.paths) {
        auto bytes = file_io::read_regular_file(path, budget);
        if (!bytes) {
            // Only a refusal without a system error number means the budget ran out; one with a
            // number is reported as the failed call it was.
            if (bytes.error().kind() == file_io::ErrorKind::FileTooLarge &&
                !bytes.error().os_code())
                return core::fail(Kind::too_large, std::string(kTooLargeText));
            return read_failure(bytes.error());
        }
        budget -= bytes->size();
        pictures.emplace_back(picture_name(path), std::move(*bytes));
    }
    return frames(pictures);
}

// The extension follows the content, never the file's name, so a PNG named .jpg is answered as
// "png".
core::Result<Converted> picture_bytes(Bytes data, std::stop_token stop) {
    if (starts_with(data, {0xFF, 0xD8, 0xFF})) return Converted{"jpg", std::move(data)};
    if (starts_with(data, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
        return Converted{"png", std::move(data)};
    auto jpeg = reencode(data, Encoding::jpeg, std::move(stop));
    // Only a failure to write the JPEG gets its own text; the other codec errors, a stop included,
    // count as an unreadable photo.
    if (!jpeg && jpeg.error() != CodecError::encode)
        return core::fail(Kind::invalid, std::string(kUnreadablePhotoText));
    if (!jpeg) return core::fail(std::string(kJpegFailedText));
    return Converted{"jpg", std::move(*jpeg)};
}

core::Result<Bytes> pick_photo(platform::Dialogs& dialogs, std::stop_token stop) {
    // The panel lists exactly what the conversion below reads.
    const std::vector<std::string> types(kReadExtensions.begin(), kReadExtensions.end());
    auto reply = dialogs.photo_panel(types, stop);
    // Unlike pick_picture, a panel that ends without an answer is an error here; only an answer
    // with no photo gives the empty body.
    if (!reply) return core::fail(Kind::cancelled, std::string(kPhotoClosedText));
    if (!*reply) return std::unexpected(std::move(reply->error()));
    if (!**reply) return Bytes{};
    const std::filesystem::path& path = ***reply;
    auto data = file_io::read_regular_file(path);
    if (!data) return file_io::fail_io(data.error(), false);
    auto converted = picture_bytes(std::move(*data), stop);
    if (!converted) return std::unexpected(std::move(converted.error()));
    // The stem drops the old extension so the converted one can replace it: IMG.heic becomes
    // IMG.jpg.
    std::string name = core::utf8_lossy(path.stem().native());
    if (name.empty()) name = kDefaultPhotoName;
    return frame(name + "." + converted->extension, std::nullopt, converted->bytes);
}

namespace device_import {

std::optional<std::string> install() {
    return std::string("nearby-device camera import is not available on this system");
}

// The three types must stay the ones read_selection asks for, or an accepted picture would not be
// found.
bool accepts(const app_menu::DeviceImport& import, const std::optional<std::string>& send_type,
             std::string_view return_type) {
    if (send_type || !import.accepts()) return false;
    return return_type == "public.png" || return_type == "public.jpeg" ||
           return_type == "public.tiff";
}

bool read_selection(const Pasteboard& pasteboard, ipc::EventSink& events, State& state) {
    std::optional<Bytes> data;
    // Stops at the first type that has data, so PNG is preferred to JPEG and JPEG to TIFF.
    for (std::string_view type : {"public.png", "public.jpeg", "public.tiff"})
        if ((data = pasteboard(type))) break;
    if (!data) return false;
    auto converted = picture_bytes(std::move(*data));
    if (!converted) {
        core::log::warn("media",
                        "a device picture could not be converted: " + converted.error().message);
        return false;
    }
    // Stored before the event goes out: a page that reacts at once with take_device_picture must
    // find the frame.
    state.store_device_picture(
        frame("iPhone." + converted->extension, std::nullopt, converted->bytes));
    events.emit("app-menu-command", core::Json{{"id", "insert.iphone"}});
    return true;
}

}  // namespace device_import

void register_commands(ipc::Registry& registry, platform::Dialogs& dialogs, State& state) {
    using ipc::Answer;
    // The names bind to the handler's parameters in order: "options" is `insert`, and a missing
    // "inCell" counts as false.
    registry.add<bool, std::optional<bool>>(
        "pick_picture", ipc::Runs::task, {"options", "inCell"},
        [&dialogs, &state](bool insert, std::optional<bool> in_cell) {
            auto answer = pick_picture(dialogs, state, insert, in_cell.value_or(false),
                                       core::current_stop_token());
            if (!answer) return Answer::message(answer.error());
            return Answer::raw(std::move(*answer));
        });
    registry.add0("pick_photo", ipc::Runs::task, [&dialogs] {
        auto answer = pick_photo(dialogs, core::current_stop_token());
        if (!answer) return Answer::message(answer.error());
        return Answer::raw(std::move(*answer));
    });
    registry.add0("take_device_picture", ipc::Runs::sync,
                  [&state] { return Answer::raw(state.take_device_picture()); });
}

}  // namespace media
