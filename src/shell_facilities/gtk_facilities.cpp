/*
 * Registers the page's commands for the window, its web view, the clipboard and message dialogs,
 * and answers them from GTK and GDK. Each handler holds a copy of the WindowHandles and fetches
 * the window, view or clipboard when called, so a missing one becomes an error answer at that
 * moment. Simple window reads go through window_query, which checks the label first; commands with
 * other arguments or effects repeat that check themselves. GDK measures in logical units, so
 * positions and sizes are multiplied by the scale factor before they reach the page. Reading the
 * clipboard and showing a dialog wait for others and run as tasks; the rest run as sync.
 */
#include "shell_facilities/gtk_facilities.hpp"

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/gobject.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace shell_facilities {
namespace {

using core::Json;
using ipc::Answer;
using ipc::Runs;

// Answered both for a label that is not this window's and for a window that does not exist, so the
// page cannot tell the two apart.
constexpr const char* kNoWindow = "window not found";
// Also covers a missing window, since the web view's geometry is worked out from it.
constexpr const char* kNoWebview = "webview not found";
// Used when there is no clipboard object and when the clipboard reports not_found.
constexpr const char* kNoText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
// How long a text read waits for the clipboard's owner.
constexpr std::chrono::milliseconds kClipboardWait{2000};

// GTK 3 gives a whole number here, so a fractional desktop scale does not show up in the results.
// Values multiplied by it turn from logical units into device pixels.
int scale(GtkWindow* window) {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

// Floating-point coordinates, used for the cursor; ipos() is the counterpart that keeps integers.
Json position(double x, double y) {
    return Json{{"x", x}, {"y", y}};
}
Json ipos(int x, int y) {
    return Json{{"x", x}, {"y", y}};
}
Json isize(int w, int h) {
    return Json{{"width", w}, {"height", h}};
}

// Describes a monitor in device pixels, or gives JSON null when there is none, which lets callers
// pass on GDK's null result unchecked.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    // Uses the monitor's own scale, not the window's, because the two can differ. A monitor of
    // 1920x1080 logical units at scale 2 is reported as 3840x2160, and its origin is multiplied in
    // the same way.
    int s = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may not know the model; the name is then null rather than an empty string.
    return Json{{"name", model ? Json(model) : Json()},
                {"size", isize(geometry.width * s, geometry.height * s)},
                {"position", ipos(geometry.x * s, geometry.y * s)},
                {"workArea",
                 {{"position", ipos(work.x * s, work.y * s)},
                  {"size", isize(work.width * s, work.height * s)}}},
                {"scaleFactor", static_cast<double>(s)}};
}

// A window that is not realized has no GdkWindow yet. It then reports no flags at all, so the
// fullscreen, minimized and always-on-top queries answer false instead of failing.
GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Decides by two signs: the application's dark preference, or "dark" anywhere in the theme's name.
// "Adwaita-dark" gives "dark" even with the preference off; "Adwaita" with it off gives "light".
std::string theme_of(GtkWindow* window) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    // g_object_get hands back a newly allocated string for the name, so it is freed here when the
    // function ends. The name may be null, which counts as empty.
    core::glib::Freed<gchar> owned(name);
    std::string theme = name ? name : "";
    // Lowercased so that "Dark" in a name matches too. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values, which bytes above 127 can be as plain char.
    for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// A query of window "main": answers `get()` when `label` names it.
template <class F>
void window_query(ipc::Registry& registry, const std::string& name, const WindowHandles& h, F get) {
    // `get` runs only after both checks, so the lambdas passed in can rely on a non-null window.
    // The window is fetched per call and not at registration, so commands can be registered before
    // it exists.
    registry.add<std::string>(name, Runs::sync, {"label"}, [h, get](std::string label) {
        GtkWindow* window = h.window();
        if (label != h.label || !window) return Answer::message(kNoWindow);
        return Answer::ok(get(window));
    });
}

// Message dialog buttons as the page's dialog library sends them.
struct Buttons {
    // A button's id is its place in the row, counted from 0. The response handler finds the label
    // again through this id.
    std::vector<std::pair<std::string, int>> shown;  // label, response id
    // Also the answer for a response id that no button carries.
    std::string closed;                              // the answer when the dialog is dismissed
};

// Turns the page's buttons value into labels with ids and a dismissal answer, or into the error
// text for a value it does not know.
std::expected<Buttons, std::string> buttons_of(const std::optional<Json>& value,
                                               const std::optional<std::string>& ok_label) {
    auto fixed = [](std::initializer_list<const char*> names, const char* closed) {
        Buttons b;
        int id = 0;
        for (const char* n : names) b.shown.emplace_back(n, id++);
        b.closed = closed;
        return b;
    };
    // The only place okButtonLabel is read: it renames the single button when the page sent no
    // buttons value, or null.
    if (!value || value->is_null()) {
        if (ok_label) return Buttons{{{*ok_label, 0}}, *ok_label};
        return fixed({"Ok"}, "Ok");
    }
    const Json& v = *value;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "Ok") return fixed({"Ok"}, "Ok");
        if (s == "OkCancel") return fixed({"Ok", "Cancel"}, "Cancel");
        if (s == "YesNo") return fixed({"Yes", "No"}, "No");
        if (s == "YesNoCancel") return fixed({"Yes", "No", "Cancel"}, "Cancel");
    } else if (v.is_object() && v.size() == 1) {
        // Both the length and the element types must fit, so a two-entry YesNoCancelCustom is
        // refused and not padded.
        auto strings = [](const Json& list,
                          std::size_t n) -> std::optional<std::vector<std::string>> {
            if (!list.is_array() || list.size() != n) return std::nullopt;
            std::vector<std::string> out;
            for (const auto& e : list) {
                if (!e.is_string()) return std::nullopt;
                out.push_back(e.get<std::string>());
            }
            return out;
        };
        // A one-button dialog has nothing to cancel with, so its dismissal answers the same label
        // as the button.
        if (auto it = v.find("OkCustom"); it != v.end() && it->is_string())
            return Buttons{{{it->get<std::string>(), 0}}, it->get<std::string>()};
        if (auto it = v.find("OkCancelCustom"); it != v.end())
            if (auto l = strings(*it, 2)) return Buttons{{{(*l)[0], 0}, {(*l)[1], 1}}, (*l)[1]};
        // ["Keep", "Drop", "Back"] becomes ids 0, 1 and 2, and dismissing answers "Back", the
        // cancel position.
        if (auto it = v.find("YesNoCancelCustom"); it != v.end())
            if (auto l = strings(*it, 3))
                return Buttons{{{(*l)[0], 0}, {(*l)[1], 1}, {(*l)[2], 2}}, (*l)[2]};
    }
    // Every shape not returned above ends here, including a known key whose value has the wrong
    // form.
    return std::unexpected(ipc::invalid_value(
        v,
        "one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, "
        "`YesNoCancelCustom`"));
}

}  // namespace

// Called with the registry that is to hold the commands; `h` is copied into the handlers, so the
// caller's object need not outlive this call.
void register_gtk_facilities(ipc::Registry& registry, const WindowHandles& h) {
    // --- window ---
    registry.add0("plugin:window|get_all_windows", Runs::sync,
                  [h] { return Answer::ok(Json::array({h.label})); });
    window_query(registry, "plugin:window|scale_factor", h,
                 [](GtkWindow* w) { return static_cast<double>(scale(w)); });
    // The origin of the window's own GdkWindow, without a window manager's frame. Before the
    // window is realized this answers 0, 0 and not an error.
    window_query(registry, "plugin:window|inner_position", h, [](GtkWindow* w) {
        int x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
            gdk_window_get_origin(gdk, &x, &y);
        return ipos(x * scale(w), y * scale(w));
    });
    // The frame extents include the window manager's decorations, so this can lie above and to the
    // left of inner_position. The zeroed rectangle is the answer while there is no GdkWindow.
    window_query(registry, "plugin:window|outer_position", h, [](GtkWindow* w) {
        GdkRectangle frame{};
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
            gdk_window_get_frame_extents(gdk, &frame);
        return ipos(frame.x * scale(w), frame.y * scale(w));
    });
    // gtk_window_get_size works without a GdkWindow, so unlike outer_size this has no realized
    // check.
    window_query(registry, "plugin:window|inner_size", h, [](GtkWindow* w) {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return isize(width * scale(w), height * scale(w));
    });
    window_query(registry, "plugin:window|outer_size", h, [](GtkWindow* w) {
        GdkRectangle frame{};
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
            gdk_window_get_frame_extents(gdk, &frame);
        return isize(frame.width * scale(w), frame.height * scale(w));
    });
    window_query(registry, "plugin:window|is_fullscreen", h,
                 [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
    window_query(registry, "plugin:window|is_minimized", h,
                 [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
    window_query(registry, "plugin:window|is_maximized", h,
                 [](GtkWindow* w) { return gtk_window_is_maximized(w) != 0; });
    window_query(registry, "plugin:window|is_focused", h,
                 [](GtkWindow* w) { return gtk_window_is_active(w) != 0; });
    window_query(registry, "plugin:window|is_decorated", h,
                 [](GtkWindow* w) { return gtk_window_get_decorated(w) != 0; });
    window_query(registry, "plugin:window|is_resizable", h,
                 [](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; });
    // GTK has no separate maximise or minimise switch: a resizable window can
    // be maximised, and every window can be minimised.
    window_query(registry, "plugin:window|is_maximizable", h,
                 [](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; });
    // The label is still checked by window_query; only the answer is constant.
    window_query(registry, "plugin:window|is_minimizable", h, [](GtkWindow*) { return true; });
    window_query(registry, "plugin:window|is_closable", h,
                 [](GtkWindow* w) { return gtk_window_get_deletable(w) != 0; });
    // Reads the widget's visible flag, which stays set while the window is minimized or covered by
    // others.
    window_query(registry, "plugin:window|is_visible", h,
                 [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
    window_query(registry, "plugin:window|is_enabled", h,
                 [](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0; });
    window_query(registry, "plugin:window|is_always_on_top", h,
                 [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
    window_query(registry, "plugin:window|title", h, [](GtkWindow* w) {
        const char* title = gtk_window_get_title(w);
        return std::string(title ? title : "");
    });
    // Reads the settings at each call, so a theme change shows in the next answer.
    window_query(registry, "plugin:window|theme", h, [](GtkWindow* w) { return theme_of(w); });
    window_query(registry, "plugin:window|current_monitor", h, [](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // A window that is not realized is on no monitor, and the page gets null instead of an
        // error.
        if (!gdk) return Json();
        return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
    });
    // GDK may have no primary monitor to name, for example on Wayland; the answer is then null.
    window_query(registry, "plugin:window|primary_monitor", h, [](GtkWindow* w) {
        return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w))));
    });
    window_query(registry, "plugin:window|available_monitors", h, [](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        Json out = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return out;
    });
    registry.add<std::string, double, double>(
        "plugin:window|monitor_from_point", Runs::sync, {"label", "x", "y"},
        [h](std::string label, double x, double y) {
            // This command takes more than the label, so it cannot use window_query and makes the
            // same check by hand.
            GtkWindow* window = h.window();
            if (label != h.label || !window) return Answer::message(kNoWindow);
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                // The point comes in device pixels, so each monitor's logical rectangle is scaled
                // by its own factor before comparing.
                int s = gdk_monitor_get_scale_factor(m);
                GdkRectangle g;
                gdk_monitor_get_geometry(m, &g);
                // The right and bottom edges are excluded, so monitors side by side do not both
                // claim their shared edge. With a monitor at 0 that is 1920 wide at scale 1, x =
                // 1919 is inside and x = 1920 belongs to its neighbour.
                if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s &&
                    y < (g.y + g.height) * s)
                    return Answer::ok(monitor_json(m));
            }
            // A point outside all monitors is a valid question with the answer null, not an error.
            return Answer::ok(nullptr);
        });
    window_query(registry, "plugin:window|cursor_position", h, [](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        // Without a pointer device the position stays at 0, 0.
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        return position(x * scale(w), y * scale(w));
    });
    // Mobile platforms' names for the window; this desktop has none.
    for (const char* mobile : {"plugin:window|activity_name", "plugin:window|scene_identifier"})
        registry.add<std::string>(mobile, Runs::sync, {"label"}, [](std::string) {
            // Answered for whatever label is given; the window is not looked up.
            return Answer::message("this command is only available on mobile platforms");
        });
    registry.add<std::string>("plugin:window|internal_toggle_maximize", Runs::sync, {"label"},
                              [h](std::string label) {
                                  GtkWindow* window = h.window();
                                  if (label != h.label || !window)
                                      return Answer::message(kNoWindow);
                                  // A window that cannot be resized is left as it is and the call
                                  // still succeeds, in step with is_maximizable, which reads the
                                  // same flag.
                                  if (gtk_window_get_resizable(window)) {
                                      if (gtk_window_is_maximized(window))
                                          gtk_window_unmaximize(window);
                                      else
                                          gtk_window_maximize(window);
                                  }
                                  return Answer::ok();
                              });
    registry.add<std::string, bool>("plugin:window|set_fullscreen", Runs::sync, {"label", "value"},
                                    [h](std::string label, bool value) {
                                        GtkWindow* window = h.window();
                                        if (label != h.label || !window)
                                            return Answer::message(kNoWindow);
                                        // Sends a request to the window manager and does not wait
                                        // for it, so is_fullscreen may still give the old state
                                        // right after this answer.
                                        if (value)
                                            gtk_window_fullscreen(window);
                                        else
                                            gtk_window_unfullscreen(window);
                                        return Answer::ok();
                                    });
    registry.add<std::string>(
        "plugin:window|start_dragging", Runs::sync, {"label"}, [h](std::string label) {
            // Hands the move over to the window manager, which follows the pointer from here on;
            // the answer goes back without waiting for the drag to end.
            GtkWindow* window = h.window();
            if (label != h.label || !window) return Answer::message(kNoWindow);
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            int x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            // The position is in root coordinates and logical units, as GTK expects here, so it is
            // not multiplied by the scale as in cursor_position. The 1 is the primary mouse
            // button, whose release ends the drag.
            gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
            return Answer::ok();
        });

    // --- webview ---
    registry.add0("plugin:webview|get_all_webviews", Runs::sync, [h] {
        // The window and its single web view share one label, so the same string names either of
        // them.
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
            // Stays 0, 0 if GTK cannot translate, because it then stores nothing in these two.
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
            // The allocation is what GTK last gave the view in layout, in logical units, so it is
            // scaled like the window sizes.
            return Answer::ok(isize(gtk_widget_get_allocated_width(GTK_WIDGET(view)) * s,
                                    gtk_widget_get_allocated_height(GTK_WIDGET(view)) * s));
        });
    // The web inspector is not part of this build: toggling it does nothing.
    registry.add<std::string>("plugin:webview|internal_toggle_devtools", Runs::sync, {"label"},
                              [h](std::string label) {
                                  // A wrong label is still refused, so the page sees the same
                                  // error as from the other webview commands.
                                  if (label != h.label) return Answer::message(kNoWebview);
                                  return Answer::ok();
                              });

    // --- clipboard-manager ---
    registry.add0("plugin:clipboard-manager|read_text", Runs::task, [h] {
        // Two things may be missing: the function that yields the clipboard, and the clipboard it
        // yields. For a read both count as having no text.
        platform::Clipboard* clipboard = h.clipboard ? h.clipboard() : nullptr;
        if (!clipboard) return Answer::message(kNoText);
        // Waits on the clipboard's owner, which may be another program, so this runs as a task.
        // The stop token lets the wait be given up early.
        auto text = clipboard->text(kClipboardWait, core::current_stop_token());
        if (text) return Answer::ok(std::move(*text));
        if (text.error().kind == core::Error::Kind::not_found) return Answer::message(kNoText);
        return Answer::message(text.error());
    });
    // Shared by both write commands. A missing clipboard gets its own message here, since the text
    // for an empty clipboard would not fit a write.
    auto write = [h](std::vector<platform::ClipboardForm> forms) {
        platform::Clipboard* clipboard = h.clipboard ? h.clipboard() : nullptr;
        if (!clipboard) return Answer::message("the clipboard is not ready");
        if (auto refused = clipboard->write(std::move(forms), core::current_stop_token()))
            return Answer::message(std::move(*refused));
        return Answer::ok();
    };
    using Kind = platform::ClipboardForm::Kind;
    registry.add<std::string, std::optional<std::string>>(
        "plugin:clipboard-manager|write_text", Runs::sync, {"text", "label"},
        [write](std::string text, std::optional<std::string>) {
            // The bytes are copied by length and carry no terminating zero.
            return write({{Kind::text, core::Bytes(text.begin(), text.end())}});
        });
    registry.add<std::string, std::optional<std::string>>(
        "plugin:clipboard-manager|write_html", Runs::sync, {"html", "altText"},
        [write](std::string html, std::optional<std::string> alt) {
            std::vector<platform::ClipboardForm> forms{
                {Kind::html, core::Bytes(html.begin(), html.end())}};
            // altText is what programs that take only plain text can paste. Without it the HTML is
            // the only form offered.
            if (alt) forms.push_back({Kind::text, core::Bytes(alt->begin(), alt->end())});
            return write(std::move(forms));
        });

    // --- dialog ---
    registry.add<std::string, std::optional<std::string>, std::optional<std::string>,
                 std::optional<Json>, std::optional<std::string>>(
        "plugin:dialog|message", Runs::task,
        {"message", "title", "kind", "buttons", "okButtonLabel"},
        [h](std::string message, std::optional<std::string> title, std::optional<std::string> kind,
            std::optional<Json> buttons_value, std::optional<std::string> ok_label) {
            GtkMessageType type = GTK_MESSAGE_INFO;
            if (kind && *kind == "warning")
                type = GTK_MESSAGE_WARNING;
            else if (kind && *kind == "error")
                type = GTK_MESSAGE_ERROR;
            else if (kind && *kind != "info")
                return Answer::message(
                    "invalid args `kind` for command `plugin:dialog|message`: unknown variant `" +
                    *kind + "`, expected one of `info`, `warning`, `error`");
            auto buttons = buttons_of(buttons_value, ok_label);
            if (!buttons)
                return Answer::message(
                    "invalid args `buttons` for command `plugin:dialog|message`: " +
                    buttons.error());
            // Carries one label from the main thread back to this task. The wait below must not
            // block the main thread, because the posted closure and the click both need it.
            core::OneShot<std::string> slot;
            auto sender = std::make_shared<core::OneShot<std::string>::Sender>(slot.sender());
            // Only a missing title falls back to the product name; an empty one is used as given.
            std::string heading = title.value_or(h.product_name);
            core::main_thread::post([h, message, heading, type, b = *buttons, sender] {
                // Built without GTK's stock buttons, as the labels come from the page. "%s" keeps
                // percent signs in the message from being read as format directives.
                GtkWidget* dialog = gtk_message_dialog_new(h.window(), GTK_DIALOG_MODAL, type,
                                                           GTK_BUTTONS_NONE, "%s", message.c_str());
                gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
                for (const auto& [label, id] : b.shown)
                    gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), id);
                struct Wait {
                    Buttons buttons;
                    std::shared_ptr<core::OneShot<std::string>::Sender> sender;
                };
                // Passed to GTK as a raw pointer; the response handler takes ownership and deletes
                // it.
                auto* wait = new Wait{b, sender};
                g_signal_connect(dialog, "response",
                                 G_CALLBACK(+[](GtkDialog* d, gint response, Wait* w) {
                                     // The dismissal answer stands unless a button's id matches.
                                     // With Ok and Cancel, response 1 answers "Cancel", and so
                                     // does Escape, whose id is negative and matches neither.
                                     std::string answer = w->buttons.closed;
                                     for (const auto& [label, id] : w->buttons.shown)
                                         if (id == response) answer = label;
                                     // Must come before the delete, since the sender is reached
                                     // through `w`.
                                     w->sender->send(answer);
                                     delete w;
                                     gtk_widget_destroy(GTK_WIDGET(d));
                                 }),
                                 wait);
                gtk_widget_show(dialog);
            });
            // Blocks until a label arrives or the stop token ends the wait. In the second case the
            // dialog itself is not closed by this code.
            auto chosen = slot.wait(core::current_stop_token());
            if (!chosen) return Answer::message("the dialog was closed");
            return Answer::ok(std::move(*chosen));
        });
}

}  // namespace shell_facilities
