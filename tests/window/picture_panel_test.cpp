// The picture panel as GTK shows it, on an X server of the test's own: the
// insert mode's seven boxes with their live enable rules, the boxes
// remembered from one confirmed panel to the next and kept through a
// cancel, and the frame an insert answers. The panel is driven from this
// process, which runs the main loop it lives on; the command runs as a task,
// as in the program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/gobject.hpp"
#include "core/main_thread.hpp"
#include "media/media.hpp"
#include "platform/dialogs_gtk.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::TempDir;

namespace {

class Display : public ::testing::Environment {
  public:
    void SetUp() override {
        x_ = std::make_unique<window_testing::XServer>(1280, 800);
        ::setenv("DISPLAY", x_->display().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        core::main_thread::bind_current();
    }
    void TearDown() override { x_.reset(); }

  private:
    std::unique_ptr<window_testing::XServer> x_;
};

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

bool pump_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

GtkWidget* find_child(GtkWidget* root, const std::string& name) {
    if (gtk_widget_get_name(root) == name) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    core::glib::List children(gtk_container_get_children(GTK_CONTAINER(root)));
    for (GList* it = children.get(); it && !found; it = it->next)
        found = find_child(GTK_WIDGET(it->data), name);
    return found;
}

GtkWidget* shown_chooser() {
    GtkWidget* found = nullptr;
    core::glib::List all(gtk_window_list_toplevels());
    for (GList* it = all.get(); it; it = it->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_WIDGET(it->data);
    return found;
}

// The seven boxes as the user sees them: "C" checked, "-" unchecked, and
// lower case (c, _) when disabled; in index order.
class Panel {
  public:
    explicit Panel(GtkWidget* dialog) : dialog_(dialog) {
        for (int i = 0; i < 7; ++i)
            boxes_[i] = find_child(dialog, platform::kPictureOptionPrefix + std::to_string(i));
    }
    std::string boxes() const {
        std::string out;
        for (GtkWidget* box : boxes_) {
            if (!box) return "missing";
            bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
            out += gtk_widget_get_sensitive(box) ? (on ? 'C' : '-') : (on ? 'c' : '_');
        }
        return out;
    }
    // Clicks the box as a person would (it must be enabled).
    void click(int index) {
        ASSERT_TRUE(gtk_widget_get_sensitive(boxes_[index])) << "box " << index << " is disabled";
        gtk_button_clicked(GTK_BUTTON(boxes_[index]));
    }
    std::string label(int index) const { return gtk_button_get_label(GTK_BUTTON(boxes_[index])); }
    void choose(const fs::path& file) {
        ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog_), file.c_str()));
        ASSERT_TRUE(pump_until([&] {
            // A list of file names, each g_free'd with the list.
            core::glib::Owned<GSList, [](GSList* l) { g_slist_free_full(l, g_free); }> files(
                gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog_)));
            return files != nullptr;
        }));
    }
    void respond(int response) { gtk_dialog_response(GTK_DIALOG(dialog_), response); }

  private:
    GtkWidget* dialog_;
    std::array<GtkWidget*, 7> boxes_{};
};

class PicturePanel : public ::testing::Test {
  protected:
    PicturePanel() { media::register_commands(registry_, dialogs_, state_); }

    // Starts pick_picture as a task and waits for its panel to show.
    std::optional<Panel> open(bool in_cell) {
        ipc::Request request;
        request.name = "pick_picture";
        request.payload = Json{{"options", true}, {"inCell", in_cell}};
        auto promise = std::make_shared<std::promise<ipc::Answer>>();
        answer_ = promise->get_future();
        request.responder =
            ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
        EXPECT_TRUE(dispatcher_.invoke(request));
        GtkWidget* dialog = nullptr;
        if (!pump_until([&] { return (dialog = shown_chooser()); })) return std::nullopt;
        return Panel(dialog);
    }

    std::optional<ipc::Answer> answer() {
        if (!pump_until([&] {
                return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }))
            return std::nullopt;
        auto a = answer_.get();
        pump_until([] { return !shown_chooser(); });
        return a;
    }

  private:
    platform::GtkDialogs dialogs_;
    media::State state_;
    ipc::Registry registry_;
    core::TaskPool pool_{{.name = "test", .max_threads = 4}};
    ipc::Dispatcher dispatcher_{registry_, pool_};
    std::future<ipc::Answer> answer_;
};

}  // namespace

// One scenario: the remembered boxes belong to the process.
TEST_F(PicturePanel, BoxesFollowTheRulesAndAreRememberedOnlyWhenConfirmed) {
    TempDir dir;
    const fs::path picture = fs::canonical(dir.path()) / "표지.PNG";
    testing_support::write_file(picture, "picture bytes");

    // The first panel: boxes 0 and 1 checked, 0 and 2 disabled, 4 disabled
    // outside a cell.
    auto first = open(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->boxes(), "cC_-_--");
    EXPECT_EQ(first->label(0), "문서에 포함");
    EXPECT_EQ(first->label(6), "촬영 정보 반영하여 자동 회전");
    // Unchecking 1 enables 2 and disables 4; checking 2 then disables 5.
    first->click(1);
    EXPECT_EQ(first->boxes(), "c---_--");
    first->click(5);
    first->click(2);
    EXPECT_EQ(first->boxes(), "c-C-_c-");
    first->choose(picture);
    first->respond(GTK_RESPONSE_ACCEPT);
    auto inserted = answer();
    ASSERT_TRUE(inserted);
    ASSERT_EQ(inserted->kind, ipc::Answer::Kind::raw) << inserted->json;
    auto frame = testing_support::parse_picture_frame(
        std::string(inserted->bytes.begin(), inserted->bytes.end()));
    // Previous is checked but disabled by mouse sizing: it counts as off.
    EXPECT_EQ(frame.header,
              R"({"name":"표지.PNG","treatAsChar":false,"mouseSize":true,"caption":false,)"
              R"("fitCell":false,"previous":false,"autoRotate":false})");
    EXPECT_EQ(frame.bytes, "picture bytes");

    // The next panel shows both still checked; in a cell changes nothing
    // while box 1 is off. A cancel answers nothing and keeps them.
    auto second = open(true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->boxes(), "c-C-_c-");
    second->click(2);
    second->click(1);
    EXPECT_EQ(second->boxes(), "cC_--C-");
    second->respond(GTK_RESPONSE_CANCEL);
    auto cancelled = answer();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, ipc::Answer::Kind::raw);
    EXPECT_TRUE(cancelled->bytes.empty());

    auto third = open(true);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->boxes(), "c-C-_c-");
    third->respond(GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(answer());
}
