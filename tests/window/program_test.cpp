// The window program as a user meets it, each test on a desktop of its own:
// the window's first place and size, what closing it does, bounds across
// restarts, documents handed to the running instance.
#include "window/program.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/page.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;
using testing_support::TempDir;
using window_testing::Geometry;
using window_testing::page_value;
using window_testing::Program;
using window_testing::Session;
namespace fs = std::filesystem;

constexpr const char* kTitle = "벨록 에디터";

unsigned long main_window(window_testing::XClient& x) {
    std::optional<unsigned long> w;
    EXPECT_TRUE(window_testing::eventually([&] {
        w = x.find(kTitle);
        return w && x.viewable(*w);
    })) << "window \"main\" never showed";
    return w.value_or(0);
}

// The window program started on a desktop of its own, with an X client of
// that desktop.
struct Started {
    explicit Started(int width = 1920, int height = 1080)
        : session(home.path(), width, height), x(session.x.display()) {}
    TempDir home;
    Session session;
    Program program{session, {}};
    window_testing::XClient x;
};

// The window as GTK places it (outer position, content size, as the bounds
// are kept) and as the X server has it, with what lies between: the
// invisible resize border on each side and the title bar above the content.
struct Placement {
    Geometry content;  // x, y of the outer frame; width, height of the content
    Geometry x_window;
    int border = 0;
    int title = 0;
};

Placement placement(Program& program, window_testing::XClient& x, unsigned long w) {
    Json s = program.window();
    Placement p;
    p.content = {s["x"].get<int>(), s["y"].get<int>(), s["width"].get<int>(),
                 s["height"].get<int>()};
    p.x_window = x.geometry(w);
    p.border = (p.x_window.width - p.content.width) / 2;
    p.title = p.x_window.height - p.content.height - 2 * p.border;
    return p;
}

TEST(MainWindow, ShowsThePageAt1280By800CentredAndAnswersItsName) {
    Started s;
    ASSERT_TRUE(s.program.page_ready()) << s.program.log();
    unsigned long w = main_window(s.x);

    Placement p = placement(s.program, s.x, w);
    EXPECT_EQ(p.content.width, 1280);
    EXPECT_EQ(p.content.height, 800);
    // Centred: the whole window, title bar included.
    EXPECT_EQ(p.content.x, (1920 - 1280) / 2);
    EXPECT_EQ(p.content.y, (1080 - 800 - p.title) / 2);
    EXPECT_EQ(p.x_window.x, p.content.x - p.border);
    Json state = s.program.window();
    EXPECT_EQ(state["geometry"], true);
    EXPECT_EQ(state["editor"], true);
    EXPECT_EQ(state["shown"], true);
    // No narrower than 720; no height limit beyond what the title bar and
    // the menu bar take themselves.
    auto min = s.x.min_size(w);
    ASSERT_TRUE(min);
    EXPECT_EQ(min->first - 2 * p.border, 720);
    EXPECT_LT(min->second - 2 * p.border - p.title, 100);

    EXPECT_EQ(page_value(s.program, "return await __sorrel.invoke('plugin:app|version');"),
              "1.4.0");
    EXPECT_EQ(page_value(s.program, "return await __sorrel.invoke('plugin:app|name');"), kTitle);

    // What is on the screen is the page: its header band and its background
    // fill the window's content.
    Geometry area = p.content;
    area.y += p.title;
    window_testing::Screenshot shot;
    EXPECT_TRUE(window_testing::eventually([&] {
        shot = s.x.screenshot();
        return shot.count(area, {0x1f, 0x6f, 0x5c}) > 1280 * 40;
    })) << "the page never appeared on the screen";
    // The background shows round the stand-in page's text, whatever font
    // the machine lays that text out in.
    EXPECT_GT(shot.count(area, {0xf4, 0xf1, 0xe8}), 1280 * 150);
    EXPECT_TRUE(shot.save_png(testing_support::bin_dir().parent_path() / "screenshots" /
                              "main-window.png"));
}

TEST(MainWindow, AFirstStartFitsTheWorkArea) {
    struct Case {
        int screen_width, screen_height;
        int content_width;
        bool full_height;  // the content shrinks so the whole window fits
    } cases[] = {
        {1300, 900, 1280, false},
        {1024, 700, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height));
        Started s(c.screen_width, c.screen_height);
        ASSERT_TRUE(s.program.page_ready()) << s.program.log();
        Placement p = placement(s.program, s.x, main_window(s.x));
        EXPECT_EQ(p.content.width, c.content_width);
        int whole = p.content.height + p.title;
        if (c.full_height)
            EXPECT_EQ(whole, c.screen_height);
        else
            EXPECT_EQ(p.content.height, 800);
        EXPECT_EQ(p.content.x, (c.screen_width - p.content.width) / 2);
        EXPECT_EQ(p.content.y, (c.screen_height - whole) / 2);
    }
}

TEST(MainWindow, ClosingGoesThroughTheCloseGuard) {
    enum class How { close_button, sigterm, sigint };
    struct Case {
        const char* what;
        How how;
        const char* guard;  // set_close_guard arguments, or null for none
        bool asks_the_page;
    } cases[] = {
        {"close button, no guard", How::close_button, nullptr, false},
        {"SIGTERM, no guard", How::sigterm, nullptr, false},
        {"close button, confirmation required", How::close_button,
         R"({"confirmationRequired":true,"pendingUpload":false,"reopenTabs":false})", true},
        {"SIGINT, upload pending", How::sigint,
         R"({"confirmationRequired":false,"pendingUpload":true,"reopenTabs":false})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Started s;
        ASSERT_TRUE(s.program.page_ready()) << s.program.log();
        unsigned long w = main_window(s.x);
        if (c.guard)
            page_value(s.program, std::string("return await __sorrel.invoke('set_close_guard', ") +
                                      c.guard + ");");

        if (c.how == How::close_button)
            s.x.request_close(w);
        else
            s.program.process().signal(c.how == How::sigterm ? SIGTERM : SIGINT);

        if (!c.asks_the_page) {
            EXPECT_EQ(s.program.process().wait(30s), 0) << s.program.log();
            continue;
        }
        // The page hears "app-close-request" and acknowledges it; the
        // program keeps running meanwhile.
        ASSERT_TRUE(window_testing::eventually([&] {
            auto seen = s.program.eval(
                "return standin.log.filter(e => e.kind === 'app-close-request').length;");
            return seen && *seen == 1;
        })) << s.program.log();
        EXPECT_TRUE(s.program.process().running());
        EXPECT_TRUE(s.x.viewable(w));
        // quit_app goes after the answer, which the program would
        // otherwise take with it.
        page_value(s.program,
                   "await __sorrel.invoke('close_request_seen');"
                   "setTimeout(() => __sorrel.invoke('quit_app'), 100); return true;");
        EXPECT_EQ(s.program.process().wait(30s), 0) << s.program.log();
    }
}

TEST(MainWindow, BoundsSurviveARestartUnlessTheyLieOffEveryMonitor) {
    TempDir home;
    Session session(home.path());
    window_testing::XClient x(session.x.display());
    const Geometry moved{100, 120, 1000, 700};
    {
        Program program(session, {});
        ASSERT_TRUE(program.page_ready()) << program.log();
        unsigned long w = main_window(x);
        // Moved and resized the way a window manager does it: on the X
        // window, around the content and its title bar.
        Placement p = placement(program, x, w);
        x.move_resize(w, {moved.x - p.border, moved.y - p.border, moved.width + 2 * p.border,
                          moved.height + p.title + 2 * p.border});
        ASSERT_TRUE(window_testing::eventually([&] {
            return placement(program, x, w).content == moved;
        })) << program.window();
        program.process().signal(SIGTERM);
        ASSERT_EQ(program.process().wait(30s), 0) << program.log();
    }
    fs::path bounds = session.data_dir() / "main-window-bounds.json";
    EXPECT_EQ(testing_support::read_file(bounds),
              R"({"x":100.0,"y":120.0,"width":1000.0,"height":700.0})");
    {
        Program program(session, {});
        ASSERT_TRUE(program.page_ready()) << program.log();
        EXPECT_EQ(placement(program, x, main_window(x)).content, moved);
        program.process().signal(SIGTERM);
        ASSERT_EQ(program.process().wait(30s), 0) << program.log();
    }
    testing_support::write_file(bounds, R"({"x":10000,"y":10000,"width":1000,"height":700})");
    {
        Program program(session, {});
        ASSERT_TRUE(program.page_ready()) << program.log();
        Placement p = placement(program, x, main_window(x));
        EXPECT_EQ(p.content.width, 1280);
        EXPECT_EQ(p.content.height, 800);
        EXPECT_EQ(p.content.x, 320);
    }
}

TEST(OpenedFiles, ASecondInstanceHandsItsDocumentsToTheRunningOne) {
    TempDir home;
    Session session(home.path());
    Program first(session, {});
    ASSERT_TRUE(first.page_ready()) << first.log();

    fs::path docs = home.path() / "docs";
    fs::create_directories(docs);
    window_testing::Child second(
        {(testing_support::bin_dir() / "sorrel").string(), "a.hwp", "b.pdf"}, session.environment(),
        docs, home.path() / "second.log");
    EXPECT_EQ(second.wait(30s), 0);

    Json expected = Json::array({(docs / "a.hwp").string()});
    EXPECT_TRUE(window_testing::eventually([&] {
        auto opened = first.eval("return standin.opened;");
        return opened && *opened == expected;
    })) << first.eval("return standin;").value_or(Json());
    EXPECT_EQ(
        page_value(first, "return standin.log.filter(e => e.kind === 'opened-files').length;"), 1);
}

TEST(OpenedFiles, RelativePathsOnTheCommandLineAreTakenAgainstTheWorkingFolder) {
    TempDir home;
    Session session(home.path());
    Program program(session, {.args = {"docs/x.hwp", "/elsewhere/y.HWPX", "notes.txt", "docs"},
                              .cwd = home.path()});
    ASSERT_TRUE(program.page_ready()) << program.log();
    EXPECT_EQ(page_value(program, "return standin.opened;"),
              Json::array({(home.path() / "docs/x.hwp").string(), "/elsewhere/y.HWPX"}));
}

TEST(Process, StartedAsTheRecognitionWorkerItEndsWithoutAWindow) {
    // No display at all: a process that tried to open a window would fail.
    auto result = testing_support::run_process(testing_support::bin_dir() / "sorrel",
                                               {"--ocr-worker", "/nonexistent-models"}, "", 30s,
                                               {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
