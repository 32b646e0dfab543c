// The file dialogs and panels as GTK file choosers, for the window program.
//
// Threads: the calls come from command tasks. Each builds its chooser on the
// main thread (posted there), shows it modal and returns to the main loop; the
// chooser's "response" signal sends the answer over a one-shot channel to the
// waiting task. There is no nested main loop (no gtk_dialog_run), so the page
// keeps being served while a dialog is open. A stop request closes the
// chooser and answers "nothing chosen". Calling from the main thread itself
// would wait forever and is refused as "nothing chosen".
//
// Choosers are GtkFileChooserDialog, not the portal-aware native chooser: the
// portal cannot take the attachment panel's own filter nor the save panel's
// format pop-up. Local files only.
#pragma once

#include "platform/dialogs.hpp"

namespace platform {

class GtkDialogs final : public Dialogs {
  public:
    std::optional<ChosenItem> open_file(const DialogRequest& request,
                                        std::stop_token stop) override;
    std::vector<ChosenItem> open_files(const DialogRequest& request, std::stop_token stop) override;
    std::optional<ChosenItem> choose_folder(const DialogRequest& request,
                                            std::stop_token stop) override;
    // Overwrite confirmation is the chooser's own job here, after the
    // extension of the active filter (when it names exactly one) has been
    // added to a name that lacks it.
    std::optional<ChosenItem> save_file(const DialogRequest& request,
                                        std::stop_token stop) override;
    PanelReply<std::optional<SavePanelChoice>> save_panel(const SavePanelRequest& request,
                                                          std::stop_token stop) override;
    PanelReply<std::vector<std::filesystem::path>> attachment_panel(
        const std::vector<std::string>& extensions, std::stop_token stop) override;
    // The option boxes are the chooser's extra widget, which the portal
    // chooser could not re-enable live; the types match in any letter case.
    PanelReply<std::optional<PicturePanelChoice>> picture_panel(const PicturePanelRequest& request,
                                                                std::stop_token stop) override;
    // Opens in XDG_PICTURES_DIR (the home folder when unset) and lists the
    // files of the given extensions, in any letter case.
    PanelReply<std::optional<std::filesystem::path>> photo_panel(
        const std::vector<std::string>& extensions, std::stop_token stop) override;
};

// Widget names, so tests and accessibility tools can find the parts.
inline constexpr const char* kFormatPopupName = "format-popup";
inline constexpr const char* kReplaceConfirmName = "replace-confirm";
// The picture panel's option boxes are named "picture-option-<index>".
inline constexpr const char* kPictureOptionPrefix = "picture-option-";

}  // namespace platform
