// The picture panel as GTK shows it, on an X server of the test's own: the
// insert mode's seven boxes with their live enable rules, the boxes
// remembered from one confirmed panel to the next and kept through a
// cancel, and the frame an insert answers; and the photo panel's filter.
// The panels are driven from this process, which runs the main loop they
// live on; the commands run as tasks, as in the program.
//
// gdk-pixbuf's loader list here is the machine's without any HEIF or WebP
// loader, as an install without the optional loaders has it.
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
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::TempDir;

namespace {

class Display : public ::testing::Environment {
  public:
    void SetUp() override {
        // Before gdk-pixbuf first reads its loader list.
        dir_.emplace();
        const fs::path loaders = loader_list_without_heif_and_webp(dir_->path());
        ::setenv("GDK_PIXBUF_MODULE_FILE", loaders.c_str(), 1);
        x_ = std::make_unique<window_testing::XServer>(1280, 800);
        ::setenv("DISPLAY", x_->display().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        core::main_thread::bind_current();
    }
    void TearDown() override {
        x_.reset();
        dir_.reset();
    }

  private:
    // The machine's loader list less any loader for HEIF (heif-gdk-pixbuf)
    // or WebP: its entries are separated by blank lines, each starting with
    // its module's path.
    static fs::path loader_list_without_heif_and_webp(const fs::path& dir) {
        const std::string text = testing_support::read_file(SORREL_PIXBUF_LOADERS);
        std::string kept;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find("\n\n", at);
            end = end == std::string::npos ? text.size() : end + 2;
            std::string entry = text.substr(at, end - at);
            const std::string first = entry.substr(0, entry.find('\n'));
            if (first.find("heif") == std::string::npos &&
                first.find("webp") == std::string::npos && first.find("avif") == std::string::npos)
                kept += entry;
            at = end;
        }
        const fs::path path = dir / "loaders.cache";
        testing_support::write_file(path, kept);
        return path;
    }

    std::optional<TempDir> dir_;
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
        GtkWidget* dialog =
            open_panel("pick_picture", Json{{"options", true}, {"inCell", in_cell}});
        if (!dialog) return std::nullopt;
        return Panel(dialog);
    }

    // Starts the command `name` as a task and waits for its panel to show.
    GtkWidget* open_panel(const std::string& name, Json payload) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        auto promise = std::make_shared<std::promise<ipc::Answer>>();
        answer_ = promise->get_future();
        request.responder =
            ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
        EXPECT_TRUE(dispatcher_.invoke(request));
        GtkWidget* dialog = nullptr;
        pump_until([&] { return (dialog = shown_chooser()); });
        return dialog;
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

// Whether the chooser's filter lets a file of this name through, given what
// the chooser knows of it (its name and the type guessed from that name).
bool shown_by(GtkFileFilter* filter, const std::string& name) {
    const std::string path = "/pictures/" + name;
    core::glib::Freed<gchar> type(g_content_type_guess(name.c_str(), nullptr, 0, nullptr));
    core::glib::Freed<gchar> mime(g_content_type_get_mime_type(type.get()));
    const std::string uri = "file://" + path;
    GtkFileFilterInfo info{};
    info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_URI |
                                       GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
    info.filename = path.c_str();
    info.uri = uri.c_str();
    info.display_name = name.c_str();
    info.mime_type = mime.get();
    return gtk_file_filter_filter(filter, &info);
}

// The photo panel lists the types the photo is read as, by name in either
// letter case, whatever loaders gdk-pixbuf has; and a photo picked in it is
// converted as it was before.
TEST_F(PicturePanel, PhotoPanelListsWhatThePhotoIsReadAs) {
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* it = formats; it; it = it->next) {
        const std::string format =
            gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(it->data));
        EXPECT_EQ(format.find("heif"), std::string::npos);
        EXPECT_EQ(format.find("webp"), std::string::npos);
    }
    g_slist_free(formats);

    GtkWidget* dialog = open_panel("pick_photo", Json::object());
    ASSERT_TRUE(dialog);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "사진");
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    ASSERT_TRUE(filter);
    for (const char* name :
         {"IMG_0001.HEIC", "photo.heic", "photo.HEIF", "photo.webp", "PHOTO.WEBP", "photo.jpg",
          "PHOTO.JPEG", "photo.png", "photo.gif", "photo.bmp", "photo.tif", "PHOTO.TIFF"})
        EXPECT_TRUE(shown_by(filter, name)) << name << " is hidden";
    for (const char* name :
         {"art.svg", "icon.xpm", "icon.ico", "photo", "photo.jpg.txt", "photo.heic~", "notes.txt"})
        EXPECT_FALSE(shown_by(filter, name)) << name << " is shown";

    TempDir dir;
    const fs::path photo = fs::canonical(dir.path()) / "PHOTO.TIFF";
    testing_support::write_file(photo, testing_support::make_picture("tiff", 20, 10));
    Panel panel(dialog);
    panel.choose(photo);
    panel.respond(GTK_RESPONSE_ACCEPT);
    auto picked = answer();
    ASSERT_TRUE(picked);
    ASSERT_EQ(picked->kind, ipc::Answer::Kind::raw) << picked->json;
    auto frame = testing_support::parse_picture_frame(
        std::string(picked->bytes.begin(), picked->bytes.end()));
    EXPECT_EQ(frame.header, R"({"name":"PHOTO.jpg"})");
    EXPECT_EQ(testing_support::picture_size(frame.bytes), std::make_pair(20, 10));
}
