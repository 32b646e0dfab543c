#include "platform/dialogs_scripted.hpp"

namespace platform {

ScriptedDialogs::ScriptedDialogs(std::vector<Answer> answers)
    : answers_(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end())) {}

std::vector<ScriptedDialogs::Answer> ScriptedDialogs::paths(const std::vector<std::string>& paths) {
    std::vector<Answer> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        if (path.empty())
            out.emplace_back();
        else
            out.push_back(Answer{ChosenItem{path, false}});
    }
    return out;
}

std::vector<ScriptedDialogs::Call> ScriptedDialogs::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

ScriptedDialogs::Answer ScriptedDialogs::next(Call call) {
    std::lock_guard lock(mutex_);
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
    if (request.selected < request.formats.size())
        extension = request.formats[request.selected].extension;
    return std::optional<SavePanelChoice>(SavePanelChoice{answer.front().value, extension});
}

PanelReply<std::vector<std::filesystem::path>> ScriptedDialogs::attachment_panel(std::stop_token) {
    Answer answer = next({Kind::attachment_panel, {}, {}});
    std::vector<std::filesystem::path> paths;
    for (const auto& item : answer)
        if (!item.is_uri) paths.emplace_back(item.value);
    return paths;
}

}  // namespace platform
