// The webview facility: window "main"'s one web view and its geometry.
#include "ipc/dispatcher.hpp"
#include "shell_facilities/gtk_facilities.hpp"
#include "shell_facilities/gtk_units.hpp"

namespace shell_facilities {
namespace {

using core::Json;
using ipc::Answer;
using ipc::Runs;

constexpr const char* kNoWebview = "webview not found";

}  // namespace

void register_webview_facility(ipc::Registry& registry, const WindowHandles& h) {
    registry.add0("plugin:webview|get_all_webviews", Runs::sync, [h] {
        return Answer::ok(Json::array({{{"windowLabel", h.label}, {"label", h.label}}}));
    });
    registry.add<std::string>(
        "plugin:webview|webview_position", Runs::sync, {"label"}, [h](std::string label) {
            GtkWindow* window = h.window();
            WebKitWebView* view = h.view();
            if (label != h.label || !window || !view) return Answer::message(kNoWebview);
            // Relative to the window's content: its child, below any title bar
            // and inside the shadow a client-side decorated window draws.
            GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(GTK_WIDGET(view),
                                             content ? content : GTK_WIDGET(window), 0, 0, &x, &y);
            return Answer::ok(ipos(x * scale(window), y * scale(window)));
        });
    registry.add<std::string>(
        "plugin:webview|webview_size", Runs::sync, {"label"}, [h](std::string label) {
            GtkWindow* window = h.window();
            WebKitWebView* view = h.view();
            if (label != h.label || !window || !view) return Answer::message(kNoWebview);
            int s = scale(window);
            return Answer::ok(isize(gtk_widget_get_allocated_width(GTK_WIDGET(view)) * s,
                                    gtk_widget_get_allocated_height(GTK_WIDGET(view)) * s));
        });
    // The web inspector is not part of this build: toggling it does nothing.
    registry.add<std::string>("plugin:webview|internal_toggle_devtools", Runs::sync, {"label"},
                              [h](std::string label) {
                                  if (label != h.label) return Answer::message(kNoWebview);
                                  return Answer::ok();
                              });
}

}  // namespace shell_facilities
