// The GTK save panel on a real X server (Xvfb, started here): the format
// pop-up renames the extension in the name field, the chosen path is granted,
// and a name without the extension gets it before the replace question.
// The panels are driven through GTK from this process, which runs the main
// loop the panels live on; the command runs as a task, as in the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/gobject.hpp"
#include "core/main_thread.hpp"
#include "file_io/commands.hpp"
#include "opened/opened.hpp"
#include "platform/dialogs_gtk.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using core::Json;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// One Xvfb for the whole program, on a display number it picks itself.
class XServer : public ::testing::Environment {
  public:
    void SetUp() override {
        int fds[2];
        // Close-on-exec on both ends: only the copy made as fd 3 reaches Xvfb.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        char xvfb[] = "Xvfb", displayfd[] = "-displayfd", three[] = "3", screen[] = "-screen",
             zero[] = "0", size[] = "1280x800x24", nolisten[] = "-nolisten", tcp[] = "tcp";
        char* argv[] = {xvfb, displayfd, three, screen, zero, size, nolisten, tcp, nullptr};
        ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        core::main_thread::bind_current();
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

// Runs the main loop until `done` holds; false if it never does (the panel
// never appeared, the answer never came).
bool pump_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

GtkWidget* find_window(GType type, const char* name = nullptr) {
    GtkWidget* found = nullptr;
    core::glib::List all(gtk_window_list_toplevels());
    for (GList* it = all.get(); it; it = it->next) {
        auto* w = GTK_WIDGET(it->data);
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w) &&
            (!name || g_strcmp0(gtk_widget_get_name(w), name) == 0))
            found = w;
    }
    return found;
}

GtkWidget* find_child(GtkWidget* root, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    core::glib::List children(gtk_container_get_children(GTK_CONTAINER(root)));
    for (GList* it = children.get(); it && !found; it = it->next)
        found = find_child(GTK_WIDGET(it->data), name);
    return found;
}

std::string current_name(GtkFileChooser* chooser) {
    core::glib::Freed<char> name(gtk_file_chooser_get_current_name(chooser));
    return name ? name.get() : "";
}

class SavePanel : public ::testing::Test {
  protected:
    SavePanel() { file_io::register_commands(registry_, {grants, selections, opened, dialogs_}); }

    // Starts pick_save_path as a task and waits for its panel to show.
    GtkFileChooser* open_panel(const std::string& name) {
        Json formats =
            Json::array({Json::array({"한글 문서", "hwp"}), Json::array({"HWPX 문서", "hwpx"})});
        ipc::Request request;
        request.name = "pick_save_path";
        request.payload =
            Json{{"defaultName", name}, {"filters", formats}, {"popup", true}, {"selected", "hwp"}};
        auto promise = std::make_shared<std::promise<ipc::Answer>>();
        answer_ = promise->get_future();
        request.responder =
            ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
        EXPECT_TRUE(dispatcher_.invoke(request));
        GtkWidget* panel = nullptr;
        EXPECT_TRUE(
            pump_until([&] { return (panel = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
        return panel ? GTK_FILE_CHOOSER(panel) : nullptr;
    }

    void go_to(GtkFileChooser* chooser, const fs::path& folder) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        ASSERT_TRUE(pump_until([&] {
            core::glib::Freed<char> now(gtk_file_chooser_get_current_folder(chooser));
            return now && fs::path(now.get()) == folder;
        }));
    }

    std::optional<ipc::Answer> answer() {
        if (!pump_until([&] {
                return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }))
            return std::nullopt;
        return answer_.get();
    }

    bool answered() {
        return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    file_io::GrantedPaths grants;
    file_io::FileSelections selections;
    opened::OpenedFiles opened;

  private:
    platform::GtkDialogs dialogs_;
    ipc::Registry registry_;
    core::TaskPool pool_{{.name = "test", .max_threads = 4}};
    ipc::Dispatcher dispatcher_{registry_, pool_};
    std::future<ipc::Answer> answer_;
};

}  // namespace

TEST_F(SavePanel, FormatPopupRenamesTheExtensionAndThePickIsGranted) {
    TempDir dir;
    auto folder = fs::canonical(dir.path());
    GtkFileChooser* chooser = open_panel("보고서.hwp");
    ASSERT_TRUE(chooser);
    go_to(chooser, folder);
    EXPECT_EQ(current_name(chooser), "보고서.hwp");

    GtkWidget* popup = find_child(GTK_WIDGET(chooser), platform::kFormatPopupName);
    ASSERT_TRUE(popup);
    gtk_combo_box_set_active(GTK_COMBO_BOX(popup), 1);
    EXPECT_EQ(current_name(chooser), "보고서.hwpx");

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto result = answer();
    ASSERT_TRUE(result);
    const auto chosen = (folder / "보고서.hwpx").string();
    EXPECT_EQ(result->json, (Json{{"path", chosen}, {"extension", "hwpx"}}));
    EXPECT_TRUE(grants.file(chosen));
    EXPECT_FALSE(grants.file(folder / "보고서.hwp"));
}

TEST_F(SavePanel, ExtensionIsAddedBeforeTheReplaceQuestion) {
    TempDir dir;
    auto folder = fs::canonical(dir.path());
    write_file(folder / "out.hwp", "existing");
    GtkFileChooser* chooser = open_panel("out.hwp");
    ASSERT_TRUE(chooser);
    go_to(chooser, folder);
    // The user drops the extension: "out" itself does not exist, but the file
    // that will really be written, out.hwp, does.
    gtk_file_chooser_set_current_name(chooser, "out");

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    GtkWidget* confirm = nullptr;
    ASSERT_TRUE(pump_until([&] {
        return (confirm = find_window(GTK_TYPE_MESSAGE_DIALOG, platform::kReplaceConfirmName));
    }));
    gtk_dialog_response(GTK_DIALOG(confirm), GTK_RESPONSE_CANCEL);
    // Declining keeps the panel open and answers nothing yet.
    ASSERT_TRUE(pump_until([] { return !find_window(GTK_TYPE_MESSAGE_DIALOG); }));
    EXPECT_FALSE(answered());
    EXPECT_TRUE(find_window(GTK_TYPE_FILE_CHOOSER_DIALOG));

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] {
        return (confirm = find_window(GTK_TYPE_MESSAGE_DIALOG, platform::kReplaceConfirmName));
    }));
    gtk_dialog_response(GTK_DIALOG(confirm), GTK_RESPONSE_ACCEPT);
    auto result = answer();
    ASSERT_TRUE(result);
    const auto chosen = (folder / "out.hwp").string();
    EXPECT_EQ(result->json, (Json{{"path", chosen}, {"extension", "hwp"}}));
    EXPECT_TRUE(grants.file(chosen));
}
