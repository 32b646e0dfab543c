/*
 * Carries out window queries and changes on one GtkWindow, translating between GTK's units and the
 * physical pixels the window state uses. Positions, sizes and monitor bounds read from GTK are
 * multiplied by the integer scale factor, while the setters hand their rounded values to GTK
 * unscaled. The position last set or last seen on screen is remembered, because a window that is
 * not mapped cannot report a dependable one. place_first chooses the initial size and position and
 * leaves that remembered position behind for later queries.
 */
#include "shell/gtk_window.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/main_thread.hpp"

namespace shell {

GtkMainWindow::GtkMainWindow(GtkWindow* window, std::string label)
    : window_(window), label_(std::move(label)) {}

core::Result<std::vector<window_state::Monitor>> GtkMainWindow::monitors() {
    core::main_thread::assert_current("GtkMainWindow::monitors");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return core::fail("no display");
    std::vector<window_state::Monitor> out;
    int count = gdk_display_get_n_monitors(display);
    // A monitor can disappear between the count and the lookup; it is then skipped, so the list
    // may be shorter than `count` or even empty.
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        // GDK gives geometry in application pixels, so origin and size are both multiplied: a
        // 1920x1080 monitor at scale 2 is listed as 3840x2160. The lower bound of 1 keeps a bad
        // factor from turning the bounds into zero.
        int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        out.push_back({g.x * scale, g.y * scale, static_cast<std::uint32_t>(g.width * scale),
                       static_cast<std::uint32_t>(g.height * scale), static_cast<double>(scale)});
    }
    return out;
}

// Before the widget is realized it has no GdkWindow; no flags are reported then, so is_fullscreen
// and is_minimized answer false instead of failing.
GdkWindowState GtkMainWindow::state() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

bool GtkMainWindow::mapped() const {
    return gtk_widget_get_mapped(GTK_WIDGET(window_));
}

core::Result<bool> GtkMainWindow::is_maximized() {
    return gtk_window_is_maximized(window_) != 0;
}

core::Result<bool> GtkMainWindow::is_fullscreen() {
    return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

core::Result<bool> GtkMainWindow::is_minimized() {
    return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

core::Result<bool> GtkMainWindow::is_decorated() {
    return gtk_window_get_decorated(window_) != 0;
}

core::Result<window_state::PhysicalPosition> GtkMainWindow::outer_position() {
    core::main_thread::assert_current("GtkMainWindow::outer_position");
    int x = 0, y = 0;
    // An unmapped window answers with the remembered position, if there is one. GTK is asked when
    // the window is mapped, or when nothing has been remembered yet.
    if (!mapped() && requested_position_) {
        std::tie(x, y) = *requested_position_;
    } else {
        gtk_window_get_position(window_, &x, &y);
        // Kept for when the window is hidden again (an update installed on
        // quit hides it before the bounds are saved): it then still reports
        // where it last was, not where it was first placed.
        if (mapped()) requested_position_ = std::pair{x, y};
    }
    // The remembered pair is in GTK's units, so both branches are scaled here: (100, 50) at scale
    // 2 is reported as (200, 100).
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return window_state::PhysicalPosition{x * scale, y * scale};
}

core::Result<window_state::PhysicalSize> GtkMainWindow::inner_size() {
    core::main_thread::assert_current("GtkMainWindow::inner_size");
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Clamped at zero before the cast, since a negative int would turn into a huge unsigned size.
    return window_state::PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                                      static_cast<std::uint32_t>(std::max(0, height * scale))};
}

core::Result<double> GtkMainWindow::scale_factor() {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

core::Status GtkMainWindow::set_inner_size(double width, double height) {
    core::main_thread::assert_current("GtkMainWindow::set_inner_size");
    int w = static_cast<int>(std::lround(width));
    int h = static_cast<int>(std::lround(height));
    // Checked after rounding, so 0.4 is refused as 0 while 0.5 becomes 1. gtk_window_resize itself
    // requires positive sizes.
    if (w <= 0 || h <= 0) return core::fail("window size must be positive");
    gtk_window_resize(window_, w, h);
    return {};
}

core::Status GtkMainWindow::set_outer_position(double x, double y) {
    core::main_thread::assert_current("GtkMainWindow::set_outer_position");
    int px = static_cast<int>(std::lround(x));
    int py = static_cast<int>(std::lround(y));
    gtk_window_move(window_, px, py);
    // Remembered so that outer_position can answer before the window is mapped. Once it is mapped,
    // the next outer_position call replaces this with what GTK reports.
    requested_position_ = std::pair{px, py};
    return {};
}

// This is a request to the window manager, which may act later or not at all, so is_maximized need
// not agree right after the call. The same holds for set_fullscreen.
core::Status GtkMainWindow::set_maximized(bool maximized) {
    if (maximized)
        gtk_window_maximize(window_);
    else
        gtk_window_unmaximize(window_);
    return {};
}

core::Status GtkMainWindow::set_fullscreen(bool fullscreen) {
    if (fullscreen)
        gtk_window_fullscreen(window_);
    else
        gtk_window_unfullscreen(window_);
    return {};
}

core::Status GtkMainWindow::set_decorated(bool decorated) {
    gtk_window_set_decorated(window_, decorated);
    return {};
}

core::Status GtkMainWindow::show() {
    core::main_thread::assert_current("GtkMainWindow::show");
    gtk_widget_show(GTK_WIDGET(window_));
    // Tests the widget's visible flag, not whether the window is already mapped on screen.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return core::fail("the window stayed hidden");
    return {};
}

core::Status GtkMainWindow::focus() {
    gtk_window_present(window_);
    return {};
}

void GtkMainWindow::place_first(double width, double height, int title_height) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays name no primary monitor, as on Wayland; the first one listed then stands in.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    int w = static_cast<int>(std::lround(width));
    int h = static_cast<int>(std::lround(height));
    // Without a monitor there is no area to fit into or centre on: the size is used as asked and
    // no position is set or remembered.
    if (!monitor) {
        gtk_window_set_default_size(window_, w, h);
        return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // Kept inside the work area, no margin.
    w = std::min(w, area.width);
    // The title bar is taken off the available height, as `h` covers only the content. With a work
    // area 1040 high, a title of 40 and 1100 asked, `h` becomes 1000. The lower bound keeps it
    // positive when the title leaves no room.
    h = std::max(1, std::min(h, area.height - title_height));
    // The position below centres content and title together: in a 1920x1040 area at the origin,
    // 1200x800 with a title of 40 lands at (360, 100). The area's own origin is added so that the
    // window stays on the chosen monitor and clear of panels.
    gtk_window_set_default_size(window_, w, h);
    (void)set_outer_position(area.x + (area.width - w) / 2,
                             area.y + (area.height - h - title_height) / 2);
}

}  // namespace shell
