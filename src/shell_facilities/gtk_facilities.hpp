// The shell's window, webview, clipboard-manager and dialog facilities
// ("plugin:<facility>|<command>"), with their plain GTK meaning, for the
// commands the access tables grant: the window's read-only queries plus
// full screen and dragging, the web view's geometry, clipboard text and
// HTML, and message dialogs. Positions and sizes are physical pixels.
//
// Threads: the shell delivers requests on the main thread; the queries answer
// there at once. Reading the clipboard and message dialogs wait for the
// desktop, so they run as tasks and reach GTK through the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/clipboard.hpp"

namespace ipc {
class Registry;
}

namespace shell_facilities {

// Window "main" and its web view as they are at the time of a call: the
// shell registers its commands before it creates the window.
struct WindowHandles {
    std::function<GtkWindow*()> window;
    std::function<WebKitWebView*()> view;
    std::string label = "main";
    std::string product_name;  // the title of message dialogs that give none
    // The program's clipboard (the one its own commands use); null before
    // the program is attached.
    std::function<platform::Clipboard*()> clipboard;
};

// Each registers one facility's commands; the handles must outlive the
// registry's use. The window facility (30 commands):
void register_window_facility(ipc::Registry& registry, const WindowHandles& handles);
// The webview facility (4).
void register_webview_facility(ipc::Registry& registry, const WindowHandles& handles);
// The clipboard-manager facility (3).
void register_clipboard_facility(ipc::Registry& registry, const WindowHandles& handles);
// The dialog facility (1).
void register_dialog_facility(ipc::Registry& registry, const WindowHandles& handles);

}  // namespace shell_facilities
