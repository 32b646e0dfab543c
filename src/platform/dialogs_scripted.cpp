/*
 * Plays back a queue of prepared answers in place of real dialogs. Each dialog or panel method
 * packs its request into a Call and passes it to next(), which records it and takes one answer off
 * the front of the queue, then shapes that answer into its own return type. The queue is shared by
 * all kinds, so a script must list its answers in the order the dialogs will open. Nothing here
 * waits, so the stop tokens are ignored.
 */
#include "platform/dialogs_scripted.hpp"

namespace platform {

ScriptedDialogs::ScriptedDialogs(std::vector<Answer> answers)
    : answers_(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end())) {}

std::vector<ScriptedDialogs::Answer> ScriptedDialogs::paths(const std::vector<std::string>& paths) {
    std::vector<Answer> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        Answer answer;
        std::size_t start = 0;
        // An empty path skips the loop and leaves an empty answer, which cancels. For "a\nb" (size
        // 3) start goes 0, 2, 4 and yields "a" and "b"; blank lines and a trailing break add no
        // item, because end equals start there.
        while (start <= path.size() && !path.empty()) {
            std::size_t end = path.find('\n', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) answer.push_back(ChosenItem{path.substr(start, end - start), false});
            start = end + 1;
        }
        out.push_back(std::move(answer));
    }
    return out;
}

std::vector<ScriptedDialogs::Call> ScriptedDialogs::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

ScriptedDialogs::Answer ScriptedDialogs::next(Call call) {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is checked, so cancelled dialogs show up in calls() too. One lock
    // covers both steps, which keeps the record in the order the answers were handed out.
    calls_.push_back(std::move(call));
    if (answers_.empty()) return {};
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

std::optional<ChosenItem> ScriptedDialogs::open_file(const DialogRequest& request,
                                                     std::stop_token) {
    Answer answer = next({Kind::open_file, request, {}});
    if (answer.empty()) return std::nullopt;
    // Further items of the same answer are dropped, not kept for the next dialog.
    return answer.front();
}

std::vector<ChosenItem> ScriptedDialogs::open_files(const DialogRequest& request, std::stop_token) {
    return next({Kind::open_files, request, {}});
}

std::optional<ChosenItem> ScriptedDialogs::choose_folder(const DialogRequest& request,
                                                         std::stop_token) {
    Answer answer = next({Kind::choose_folder, request, {}});
    if (answer.empty()) return std::nullopt;
    return answer.front();
}

std::optional<ChosenItem> ScriptedDialogs::save_file(const DialogRequest& request,
                                                     std::stop_token) {
    Answer answer = next({Kind::save_file, request, {}});
    if (answer.empty()) return std::nullopt;
    return answer.front();
}

PanelReply<std::optional<SavePanelChoice>> ScriptedDialogs::save_panel(
    const SavePanelRequest& request, std::stop_token) {
    Answer answer = next({Kind::save_panel, {}, request});
    // A panel hands back local paths only; an item without one is no choice.
    if (answer.empty() || answer.front().is_uri) return std::optional<SavePanelChoice>();
    std::optional<std::string> extension;
    // An index past the formats, or an empty format list, still answers the path, with no
    // extension.
    if (request.selected < request.formats.size())
        extension = request.formats[request.selected].extension;
    return std::optional<SavePanelChoice>(SavePanelChoice{answer.front().value, extension});
}

PanelReply<std::vector<std::filesystem::path>> ScriptedDialogs::attachment_panel(
    const std::vector<std::string>&, std::stop_token) {
    Answer answer = next({Kind::attachment_panel, {}, {}});
    std::vector<std::filesystem::path> paths;
    for (const auto& item : answer)
        if (!item.is_uri) paths.emplace_back(item.value);
    return paths;
}

PanelReply<std::optional<PicturePanelChoice>> ScriptedDialogs::picture_panel(
    const PicturePanelRequest& request, std::stop_token) {
    Answer answer = next({Kind::picture_panel, {}, {}, request});
    PicturePanelChoice choice;
    for (const auto& item : answer)
        if (!item.is_uri) choice.paths.emplace_back(item.value);
    if (choice.paths.empty()) return std::optional<PicturePanelChoice>();
    // Must follow the empty check: resizing an empty list to 1 would invent an empty path.
    if (!request.multiple) choice.paths.resize(1);
    // Same order as request.boxes, so checked[i] belongs to boxes[i].
    for (const auto& box : request.boxes) choice.checked.push_back(box.checked);
    return std::optional<PicturePanelChoice>(std::move(choice));
}

PanelReply<std::optional<std::filesystem::path>> ScriptedDialogs::photo_panel(
    const std::vector<std::string>& extensions, std::stop_token) {
    Answer answer = next({Kind::photo_panel, {{{"사진", extensions}}, ""}, {}});
    if (answer.empty() || answer.front().is_uri) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(answer.front().value);
}

}  // namespace platform
