// Dialogs answered from a script instead of a person: the headless driver's
// `--pick PATH` options and the tests. Each answer serves the next dialog or
// panel of any kind, in order; an empty answer, and every dialog after the
// last answer, is cancelled. Every request is recorded, so tests can see which
// filters and names a command offered.
//
// The save panel answers the format at the selected index; the plain save
// dialog answers no format. Answers are taken as the user's final choice:
// nothing is appended to them.
//
// Threads: any (a mutex guards the script and the record).
#pragma once

#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/dialogs.hpp"

namespace platform {

class ScriptedDialogs final : public Dialogs {
  public:
    using Answer = std::vector<ChosenItem>;  // empty: cancelled

    explicit ScriptedDialogs(std::vector<Answer> answers = {});
    // One answer per entry; an empty entry cancels that dialog, and an entry
    // holding line breaks answers each of its lines (the panels that take
    // several files).
    static std::vector<Answer> paths(const std::vector<std::string>& paths);

    enum class Kind {
        open_file,
        open_files,
        choose_folder,
        save_file,
        save_panel,
        attachment_panel,
        picture_panel,
        photo_panel
    };
    struct Call {
        Kind kind;
        DialogRequest request;             // the plain dialogs and the photo panel
        SavePanelRequest panel;            // the save panel
        PicturePanelRequest picture = {};  // the picture panel
    };
    std::vector<Call> calls() const;

    std::optional<ChosenItem> open_file(const DialogRequest& request,
                                        std::stop_token stop) override;
    std::vector<ChosenItem> open_files(const DialogRequest& request, std::stop_token stop) override;
    std::optional<ChosenItem> choose_folder(const DialogRequest& request,
                                            std::stop_token stop) override;
    std::optional<ChosenItem> save_file(const DialogRequest& request,
                                        std::stop_token stop) override;
    PanelReply<std::optional<SavePanelChoice>> save_panel(const SavePanelRequest& request,
                                                          std::stop_token stop) override;
    PanelReply<std::vector<std::filesystem::path>> attachment_panel(
        const std::vector<std::string>& extensions, std::stop_token stop) override;
    // Every path of the answer (the panel may take one or several); the
    // boxes are answered as the request showed them.
    PanelReply<std::optional<PicturePanelChoice>> picture_panel(const PicturePanelRequest& request,
                                                                std::stop_token stop) override;
    // Recorded with one filter, "사진", of the extensions.
    PanelReply<std::optional<std::filesystem::path>> photo_panel(
        const std::vector<std::string>& extensions, std::stop_token stop) override;

  private:
    Answer next(Call call);

    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Call> calls_;
};

}  // namespace platform
