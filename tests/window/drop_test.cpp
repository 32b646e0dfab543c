// Files dropped on the window: another window drags a file over window
// "main" and lets go, with the pointer moved through the X server's test
// extension as a person's hand would. The dropped file becomes readable as
// an attachment and a picture, and is granted; a drag that only passes over
// the window leaves nothing behind.
#include <gtest/gtest.h>

#include "core/gobject.hpp"
#include "support/process.hpp"
#include "window/shell_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct DragSource {
    GtkWidget* window = nullptr;
    std::string uri;
    bool shown = false;                    // the X server has mapped the window
    core::glib::Ref<GdkDragContext> drag;  // the drag it began, once it has

    explicit DragSource(const fs::path& file) {
        uri = "file://" + file.string();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
        GtkWidget* area = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window), area);
        GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
        g_signal_connect(area, "drag-data-get", G_CALLBACK(give), this);
        g_signal_connect(area, "drag-begin", G_CALLBACK(began), this);
        g_signal_connect(window, "map-event", G_CALLBACK(mapped), this);
        gtk_widget_show_all(window);
    }
    ~DragSource() { gtk_widget_destroy(window); }

    // The window under the pointer has answered that it takes the drop.
    bool accepted() const {
        return drag && gdk_drag_context_get_dest_window(drag.get()) &&
               gdk_drag_context_get_selected_action(drag.get()) != 0;
    }

    static gboolean mapped(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<DragSource*>(self)->shown = true;
        return FALSE;
    }
    static void began(GtkWidget*, GdkDragContext* context, gpointer self) {
        auto* source = static_cast<DragSource*>(self);
        source->drag = core::glib::Ref<GdkDragContext>::share(context);
    }

    static void give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                     gpointer self) {
        auto* source = static_cast<DragSource*>(self);
        gchar* uris[] = {source->uri.data(), nullptr};
        gtk_selection_data_set_uris(data, uris);
    }
};

// Moves the pointer with xdotool (XTest) while the main loop runs.
bool pointer(window_testing::ShellHarness& harness, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    window_testing::Child child(
        argv, {"PATH=/usr/bin:/bin", "DISPLAY=" + std::string(getenv("DISPLAY"))}, {}, {});
    std::optional<int> status;
    harness.run_until([&] { return (status = child.wait(0ms)).has_value(); }, 30s);
    harness.run_until([] { return false; }, 500ms);  // let the last events through
    return status == 0;
}

TEST(Drops, AFileDroppedOnTheWindowIsSelectedAndGranted) {
    window_testing::ShellHarness harness;
    ASSERT_TRUE(harness.start({.assets = &assets::embedded()}));
    GtkWindow* main = harness.shell().window();
    ASSERT_TRUE(harness.run_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)); }));
    fs::path dropped = harness.home() / "dropped.png";
    testing_support::write_file(dropped, "\x89PNG");
    fs::path passed = harness.home() / "passed.png";
    testing_support::write_file(passed, "\x89PNG");

    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(main, &x, &y);
    gtk_window_get_size(main, &width, &height);
    std::string over_x = std::to_string(x + width / 2), over_y = std::to_string(y + height / 2);
    std::string away_x = std::to_string(x + width + 200), away_y = "40";

    // The button goes up only once the window has taken the drag over: a
    // busy machine may take a while to answer it.
    const std::vector<std::string> drag_over = {"mousemove", "60",   "60",  "mousedown", "1",
                                                "mousemove", "80",   "80",  "sleep",     "0.2",
                                                "mousemove", over_x, over_y};
    {
        // Over the window and back out: no drop.
        DragSource source(passed);
        ASSERT_TRUE(harness.run_until([&] { return source.shown; }));
        ASSERT_TRUE(pointer(harness, drag_over));
        ASSERT_TRUE(harness.run_until([&] { return source.accepted(); }));
        ASSERT_TRUE(
            pointer(harness, {"mousemove", away_x, away_y, "sleep", "0.3", "mouseup", "1"}));
    }
    {
        DragSource source(dropped);
        ASSERT_TRUE(harness.run_until([&] { return source.shown; }));
        ASSERT_TRUE(pointer(harness, drag_over));
        ASSERT_TRUE(harness.run_until([&] { return source.accepted(); }));
        ASSERT_TRUE(pointer(harness, {"mouseup", "1"}));
    }
    auto& app = harness.app();
    EXPECT_TRUE(harness.run_until([&] { return app.selections().dropped.contains(dropped); }, 10s));
    EXPECT_TRUE(app.grants().file(dropped));
    EXPECT_FALSE(app.selections().dropped.contains(passed));
    EXPECT_FALSE(app.grants().file(passed));
    // The page stays where it is: a dropped file does not navigate it away.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(harness.shell().view())),
              "sorrel://localhost/index.html");
}

}  // namespace
