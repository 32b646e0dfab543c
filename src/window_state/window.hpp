// What the window start-up and bounds logic needs of a window and its screen.
// The window program implements it over GTK; tests implement it in memory, so
// the rules for placing and showing window "main" are checked without a
// display.
//
// Threads: every call on the main thread (the window toolkit's thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace window_state {

// A monitor in physical pixels, with its scale factor (physical pixels per
// logical pixel; positive and finite).
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Window {
  public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;
    // The available monitors, in the platform's order.
    virtual core::Result<std::vector<Monitor>> monitors() = 0;

    virtual core::Result<bool> is_maximized() = 0;
    virtual core::Result<bool> is_fullscreen() = 0;
    virtual core::Result<bool> is_minimized() = 0;
    virtual core::Result<bool> is_decorated() = 0;

    // The outer frame's position and the content area's size, physical.
    virtual core::Result<PhysicalPosition> outer_position() = 0;
    virtual core::Result<PhysicalSize> inner_size() = 0;
    virtual core::Result<double> scale_factor() = 0;

    // Logical pixels: the content area's size, the outer frame's position.
    virtual core::Status set_inner_size(double width, double height) = 0;
    virtual core::Status set_outer_position(double x, double y) = 0;

    virtual core::Status set_maximized(bool maximized) = 0;
    virtual core::Status set_fullscreen(bool fullscreen) = 0;
    virtual core::Status set_decorated(bool decorated) = 0;

    virtual core::Status show() = 0;
    virtual core::Status focus() = 0;
};

}  // namespace window_state
