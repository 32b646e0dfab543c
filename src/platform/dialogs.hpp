// The file dialogs and panels the page's pickers show. One interface, two
// implementations: GTK dialogs for the window program (dialogs_gtk.hpp) and a
// scripted stand-in for the headless driver and tests (dialogs_scripted.hpp).
// Commands reach the desktop only through this.
//
// Threads: every call blocks the calling task until the user closes the
// dialog, so call from a command task, never from the main thread (the
// dialogs themselves run there and the wait would never end). Each call ends
// early, as "nothing chosen", when its stop token is requested.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// A named group of extensions (without the dot) the dialog offers. "*" stands
// for every file.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogRequest {
    std::vector<FileFilter> filters;  // the first one is active at first
    std::string proposed_name;        // save dialogs only
};

// One chosen item as the dialog hands it back: normally a local path (raw
// bytes); a URI where the chooser had no local path for the item.
struct ChosenItem {
    std::string value;
    bool is_uri = false;
};

// A format of the save panel's pop-up.
struct SaveFormat {
    std::string label;
    std::string extension;
};

struct SavePanelRequest {
    std::string proposed_name;
    std::vector<SaveFormat> formats;  // never empty
    std::size_t selected = 0;         // index into formats
    // For each format, the extensions the chooser lists while it is chosen;
    // a format without a list shows only its own extension.
    std::vector<std::vector<std::string>> types;
};

struct SavePanelChoice {
    std::filesystem::path path;
    // The format selected in the pop-up when the panel closed.
    std::optional<std::string> extension;
};

// One check box below the picture panel's file list.
struct OptionBox {
    std::string label;
    int column = 0;  // 0, 1 or 2; the boxes of a column stack in index order
    bool checked = false;
};

struct PicturePanelRequest {
    std::string message;                  // the panel's title
    std::vector<std::string> extensions;  // the picture types it offers
    bool multiple = false;
    // The option boxes (none in the recognition mode) and the rule that
    // gives each box's enabled state from the checked states of all of
    // them; the panel applies it at once and on every toggle.
    std::vector<OptionBox> boxes;
    std::function<std::vector<bool>(const std::vector<bool>& checked)> enabled;
};

struct PicturePanelChoice {
    std::vector<std::filesystem::path> paths;  // in the panel's order
    std::vector<bool> checked;                 // the boxes as they stood, disabled ones too
};

// What a panel sends back from the main thread: a result or an error whose
// message is the text for the user.
// nullopt when the panel ended without sending anything (the caller decides
// what that means).
template <class T>
using PanelReply = std::optional<core::Result<T>>;

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // The plain dialogs. nullopt (an empty list) when nothing was chosen.
    virtual std::optional<ChosenItem> open_file(const DialogRequest& request,
                                                std::stop_token stop) = 0;
    virtual std::vector<ChosenItem> open_files(const DialogRequest& request,
                                               std::stop_token stop) = 0;
    virtual std::optional<ChosenItem> choose_folder(const DialogRequest& request,
                                                    std::stop_token stop) = 0;
    virtual std::optional<ChosenItem> save_file(const DialogRequest& request,
                                                std::stop_token stop) = 0;

    // The save panel with its format pop-up. Choosing another format renames
    // the extension in the name field; the chosen format's extension is added
    // to a name that lacks it before an existing file is offered for
    // replacement, so the user confirms the file that will really be written.
    virtual PanelReply<std::optional<SavePanelChoice>> save_panel(const SavePanelRequest& request,
                                                                  std::stop_token stop) = 0;

    // The attachment panel: several files, only the extensions of
    // `extensions` (lower case, compared ignoring ASCII case) can be chosen,
    // folders can be browsed. An empty list when nothing was chosen.
    virtual PanelReply<std::vector<std::filesystem::path>> attachment_panel(
        const std::vector<std::string>& extensions, std::stop_token stop) = 0;

    // The picture panel: pictures of the request's types, with its option
    // boxes. nullopt inside when cancelled.
    virtual PanelReply<std::optional<PicturePanelChoice>> picture_panel(
        const PicturePanelRequest& request, std::stop_token stop) = 0;

    // The photo panel: one picture, opened in the user's Pictures folder;
    // only the extensions of `extensions` (lower case, compared ignoring
    // ASCII case) are listed. nullopt inside when cancelled.
    virtual PanelReply<std::optional<std::filesystem::path>> photo_panel(
        const std::vector<std::string>& extensions, std::stop_token stop) = 0;
};

}  // namespace platform
