// Window "main" as a GTK window: the window_state::Window the start-up and
// bounds logic works on.
//
// GTK measures in logical ("application") pixels; physical pixels are those
// times the scale factor. The position is the outer frame's (gtk_window_move,
// honoured on X11; the program prefers the X11 backend because Wayland lets no
// program place its windows), the size the window's own (gtk_window_resize).
//
// Threads: main thread only (asserted).
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "window_state/window.hpp"

namespace shell {

class GtkMainWindow final : public window_state::Window {
  public:
    // Wraps `window` (not owned; it lives until the process ends).
    GtkMainWindow(GtkWindow* window, std::string label);

    std::string label() const override { return label_; }
    core::Result<std::vector<window_state::Monitor>> monitors() override;
    core::Result<bool> is_maximized() override;
    core::Result<bool> is_fullscreen() override;
    core::Result<bool> is_minimized() override;
    core::Result<bool> is_decorated() override;
    core::Result<window_state::PhysicalPosition> outer_position() override;
    core::Result<window_state::PhysicalSize> inner_size() override;
    core::Result<double> scale_factor() override;
    core::Status set_inner_size(double width, double height) override;
    core::Status set_outer_position(double x, double y) override;
    core::Status set_maximized(bool maximized) override;
    core::Status set_fullscreen(bool fullscreen) override;
    core::Status set_decorated(bool decorated) override;
    core::Status show() override;
    core::Status focus() override;

    // Places the window as configured for a first start: a content area of
    // `width` x `height` logical pixels, the whole window (with its title bar
    // of `title_height`) no larger than the primary monitor's work area and
    // centred in it.
    void place_first(double width, double height, int title_height);

    GtkWindow* gtk() const { return window_; }

  private:
    GdkWindowState state() const;
    bool mapped() const;

    GtkWindow* window_;
    std::string label_;
    // Where the window was asked to be, or last was, while it is not on
    // screen: GTK reports no position for a window that is not mapped.
    std::optional<std::pair<int, int>> requested_position_;
};

}  // namespace shell
