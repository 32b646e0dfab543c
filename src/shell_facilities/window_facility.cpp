// The window facility: window "main"'s read-only queries, full screen,
// maximising and dragging.
#include <cctype>
#include <string>

#include "core/gobject.hpp"
#include "ipc/dispatcher.hpp"
#include "shell_facilities/gtk_facilities.hpp"
#include "shell_facilities/gtk_units.hpp"

namespace shell_facilities {
namespace {

using core::Json;
using ipc::Answer;
using ipc::Runs;

// Unknown labels and a window that is gone share this one text, so the page cannot tell the two
// apart.
constexpr const char* kNoWindow = "window not found";

// Takes doubles, so the int coordinates of cursor_position are widened and go out as
// floating-point values.
Json position(double x, double y) {
    return Json{{"x", x}, {"y", y}};
}

// Turns a null monitor into JSON null, so callers hand GDK's result straight in. GDK measures in
// logical units; each length and offset is multiplied by this monitor's own factor. A 1920x1080
// geometry at factor 2 is reported as 3840x2160, and an x offset of 1920 as 3840.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    int s = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // The model can be null; the name is then JSON null rather than an empty string.
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? Json(model) : Json()},
                {"size", isize(geometry.width * s, geometry.height * s)},
                {"position", ipos(geometry.x * s, geometry.y * s)},
                {"workArea",
                 {{"position", ipos(work.x * s, work.y * s)},
                  {"size", isize(work.width * s, work.height * s)}}},
                {"scaleFactor", static_cast<double>(s)}};
}

// A window that is not realised has no GdkWindow yet. It then reports no flags at all, so full
// screen, minimised and always on top all answer false.
GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Answers "dark" when either the prefer-dark setting is on or the theme's name contains "dark" in
// any letter case. "Adwaita-dark" is dark even with the setting off; "Adwaita" is dark only with
// it on.
std::string theme_of(GtkWindow* window) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // The property list must end with nullptr, and each address must match its property's type: a
    // gboolean, then a string pointer.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    // g_object_get hands over a copy of the string that the caller must free. `owned` holds it
    // until return, while `theme` is a separate copy that can be changed in place.
    core::glib::Freed<gchar> owned(name);
    std::string theme = name ? name : "";
    // std::tolower is undefined for negative values other than EOF, and a non-ASCII byte in a
    // signed char is negative, hence the step through unsigned char.
    for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// A query of window "main": answers `get()` when `label` names it.
template <class F>
void window_query(ipc::Registry& registry, const std::string& name, const WindowHandles& h, F get) {
    // The handler keeps copies of `h` and `get`, since it runs after this function has returned.
    // The window itself is fetched anew on each request.
    registry.add<std::string>(name, Runs::sync, {"label"}, [h, get](std::string label) {
        GtkWindow* window = h.window();
        // Both checks come before `get`, so the getters below may take their window as non-null.
        if (label != h.label || !window) return Answer::message(kNoWindow);
        return Answer::ok(get(window));
    });
}

}  // namespace

// Handlers copy `h`, so the reference need only last for this call. Lengths and positions that GTK
// gives in logical units are multiplied by a scale factor before they are answered.
void register_window_facility(ipc::Registry& registry, const WindowHandles& h) {
    // Takes no label and does not look at the window, so the one label is answered even when
    // h.window() is null.
    registry.add0("plugin:window|get_all_windows", Runs::sync,
                  [h] { return Answer::ok(Json::array({h.label})); });
    window_query(registry, "plugin:window|scale_factor", h,
                 [](GtkWindow* w) { return static_cast<double>(scale(w)); });
    // The origin is in root-window coordinates. Without a GdkWindow, x and y keep their zeros and
    // the answer is 0, 0, not a failure.
    window_query(registry, "plugin:window|inner_position", h, [](GtkWindow* w) {
        int x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
            gdk_window_get_origin(gdk, &x, &y);
        return ipos(x * scale(w), y * scale(w));
    });
    // Frame extents take in the title bar and borders the window manager adds, which the origin
    // above does not. The rectangle starts zeroed for a window that is not realised.
    window_query(registry, "plugin:window|outer_position", h, [](GtkWindow* w) {
        GdkRectangle frame{};
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
            gdk_window_get_frame_extents(gdk, &frame);
        return ipos(frame.x * scale(w), frame.y * scale(w));
    });
    // A logical 800x600 at scale 2 is answered as 1600x1200.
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
    // Comparing the masked flag with 0 yields a real bool; the bare mask would reach the page as a
    // number.
    window_query(registry, "plugin:window|is_fullscreen", h,
                 [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
    window_query(registry, "plugin:window|is_minimized", h,
                 [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
    window_query(registry, "plugin:window|is_maximized", h,
                 [](GtkWindow* w) { return gtk_window_is_maximized(w) != 0; });
    window_query(registry, "plugin:window|is_focused", h,
                 [](GtkWindow* w) { return gtk_window_is_active(w) != 0; });
    // Tells what was asked of GTK for this window, not whether the window manager really draws a
    // frame.
    window_query(registry, "plugin:window|is_decorated", h,
                 [](GtkWindow* w) { return gtk_window_get_decorated(w) != 0; });
    window_query(registry, "plugin:window|is_resizable", h,
                 [](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; });
    // GTK has no separate maximise or minimise switch: a resizable window can
    // be maximised, and every window can be minimised.
    window_query(registry, "plugin:window|is_maximizable", h,
                 [](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; });
    // The window is ignored here, but window_query has still checked the label and the window
    // before this runs.
    window_query(registry, "plugin:window|is_minimizable", h, [](GtkWindow*) { return true; });
    window_query(registry, "plugin:window|is_closable", h,
                 [](GtkWindow* w) { return gtk_window_get_deletable(w) != 0; });
    // Reads the widget's own visible flag, so a minimised window still counts as visible.
    window_query(registry, "plugin:window|is_visible", h,
                 [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
    window_query(registry, "plugin:window|is_enabled", h,
                 [](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0; });
    window_query(registry, "plugin:window|is_always_on_top", h,
                 [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
    window_query(registry, "plugin:window|title", h, [](GtkWindow* w) {
        const char* title = gtk_window_get_title(w);
        // An unset title is null, and building a std::string from null is undefined.
        return std::string(title ? title : "");
    });
    window_query(registry, "plugin:window|theme", h, [](GtkWindow* w) { return theme_of(w); });
    window_query(registry, "plugin:window|current_monitor", h, [](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // Json() rather than nullptr keeps both returns of the lambda the same type, which its
        // deduced return type needs.
        if (!gdk) return Json();
        return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
    });
    // GDK answers null when no monitor is marked primary; the page then gets null.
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
    // Has two arguments beyond the label, so it cannot go through window_query and repeats its
    // check.
    registry.add<std::string, double, double>(
        "plugin:window|monitor_from_point", Runs::sync, {"label", "x", "y"},
        [h](std::string label, double x, double y) {
            GtkWindow* window = h.window();
            if (label != h.label || !window) return Answer::message(kNoWindow);
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                int s = gdk_monitor_get_scale_factor(m);
                GdkRectangle g;
                gdk_monitor_get_geometry(m, &g);
                // Bounds are scaled as in monitor_json, so x and y are compared with the positions
                // the page was given. The right and bottom edges are excluded: at x 0, width 1920
                // and factor 1, 1919 is inside and 1920 is not. The first match wins.
                if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s &&
                    y < (g.y + g.height) * s)
                    return Answer::ok(monitor_json(m));
            }
            // A point outside all monitors is a successful null, not an error.
            return Answer::ok(nullptr);
        });
    // The pointer's place is scaled by the window's factor, not by that of the monitor under the
    // pointer. With no pointer device the answer is 0, 0.
    window_query(registry, "plugin:window|cursor_position", h, [](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        return position(x * scale(w), y * scale(w));
    });
    // Mobile platforms' names for the window; this desktop has none.
    for (const char* mobile : {"plugin:window|activity_name", "plugin:window|scene_identifier"})
        registry.add<std::string>(mobile, Runs::sync, {"label"}, [](std::string) {
            // The label is decoded but not compared, so any label gets this text.
            return Answer::message("this command is only available on mobile platforms");
        });
    registry.add<std::string>("plugin:window|internal_toggle_maximize", Runs::sync, {"label"},
                              [h](std::string label) {
                                  GtkWindow* window = h.window();
                                  if (label != h.label || !window)
                                      return Answer::message(kNoWindow);
                                  // A window that cannot be resized is left alone, and the command
                                  // still answers success.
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
                                        // These calls only ask the window manager. Success can be
                                        // answered before the state changes, so is_fullscreen may
                                        // still give the old value just after.
                                        if (value)
                                            gtk_window_fullscreen(window);
                                        else
                                            gtk_window_unfullscreen(window);
                                        return Answer::ok();
                                    });
    registry.add<std::string>(
        "plugin:window|start_dragging", Runs::sync, {"label"}, [h](std::string label) {
            GtkWindow* window = h.window();
            if (label != h.label || !window) return Answer::message(kNoWindow);
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            int x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            // Button 1 is the primary one. The coordinates stay unscaled because GTK wants its own
            // root units here, and GDK_CURRENT_TIME stands in because the handler has no event to
            // take a time from.
            gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
            return Answer::ok();
        });
}

}  // namespace shell_facilities
