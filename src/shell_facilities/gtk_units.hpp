// Sizes and positions as the shell's facilities answer them: physical
// pixels, the window's scale factor applied.
#pragma once

#include <gtk/gtk.h>

#include "core/json.hpp"

namespace shell_facilities {

inline int scale(GtkWindow* window) {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

inline core::Json ipos(int x, int y) {
    return core::Json{{"x", x}, {"y", y}};
}
inline core::Json isize(int w, int h) {
    return core::Json{{"width", w}, {"height", h}};
}

}  // namespace shell_facilities
