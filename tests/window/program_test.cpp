// The window program as a user meets it, each test on a desktop of its own:
// the window's first place and size, what closing it does, bounds across
// restarts, documents handed to the running instance.
#include "window/program.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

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

// A command line gives the same documents whether it starts the program or
// is handed by a later start to the running one: each argument joined to the
// folder the command was given in, as written (no host dropped, no ".."
// resolved, no escape decoded), and the hand-over prints no warning.
TEST(OpenedFiles, ASecondInstanceHandsItsDocumentsToTheRunningOne) {
    TempDir home;
    Session session(home.path());
    fs::path docs = home.path() / "docs";
    fs::create_directories(docs);
    const std::vector<std::string> args = {"rel.hwp",
                                           "../up.hwp",
                                           "sub/./d.HWPX",
                                           "/abs/x.hwp",
                                           "file://localhost/tmp/l.hwp",
                                           "file://otherhost/o.hwp",
                                           "sp%20ace.hwp",
                                           "notes.txt"};
    const std::string d = docs.string();
    const Json expected = Json::array({d + "/rel.hwp", d + "/../up.hwp", d + "/sub/./d.HWPX",
                                       "/abs/x.hwp", d + "/file://localhost/tmp/l.hwp",
                                       d + "/file://otherhost/o.hwp", d + "/sp%20ace.hwp"});
    auto opened_in = [](Program& program, const Json& want) {
        return window_testing::eventually([&] {
            auto opened = program.eval("return standin.opened;");
            return opened && *opened == want;
        });
    };
    auto events = [](Program& program) {
        return page_value(program,
                          "return standin.log.filter(e => e.kind === 'opened-files').length;");
    };

    Program first(session, {.args = args, .cwd = docs});
    ASSERT_TRUE(first.page_ready()) << first.log();
    EXPECT_TRUE(opened_in(first, expected)) << first.eval("return standin;").value_or(Json());
    Json before = events(first);

    std::vector<std::string> argv = {(testing_support::bin_dir() / "sorrel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    window_testing::Child second(argv, session.environment(), docs, home.path() / "second.log");
    EXPECT_EQ(second.wait(30s), 0);

    Json twice = expected;
    for (const Json& path : expected) twice.push_back(path);
    EXPECT_TRUE(opened_in(first, twice)) << first.eval("return standin;").value_or(Json());
    EXPECT_EQ(events(first), before.get<int>() + 1);
    // A start without documents hands over nothing.
    window_testing::Child third({argv[0]}, session.environment(), docs, home.path() / "third.log");
    EXPECT_EQ(third.wait(30s), 0);
    EXPECT_EQ(page_value(first, "return standin.opened;"), twice);

    for (const std::string& log :
         {testing_support::read_file(home.path() / "second.log"),
          testing_support::read_file(home.path() / "third.log"), first.log()}) {
        EXPECT_EQ(log.find("GLib-GIO-WARNING"), std::string::npos) << log;
        EXPECT_EQ(log.find("GLib-GIO-CRITICAL"), std::string::npos) << log;
        EXPECT_EQ(log.find("GLib-WARNING"), std::string::npos) << log;
    }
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

// The page's argument text is read with its nesting bounded and every key as
// written: text nested beyond 128 levels is refused before anything is
// decoded, a record sees its own repeated keys, and the program goes on.
TEST(Arguments, DeepTextIsRefusedAndRepeatedKeysReachTheirRecord) {
    Started s;
    ASSERT_TRUE(s.program.page_ready()) << s.program.log();
    Json answers = page_value(s.program, R"(
        const send = async (cmd, text) => {
          const r = await fetch('ipc://localhost/' + cmd, {method: 'POST', body: text,
              headers: {'Content-Type': 'application/json', 'x-sorrel-bridge': '1'}});
          return [r.status, await r.json()];
        };
        // Submenus inside submenus, `depth` levels counting the argument
        // object, with a separator at the bottom when the depth is odd.
        const menus = (depth) => {
          const odd = depth % 2 === 1;
          let open = '', close = '';
          for (let i = 0; i < (depth - (odd ? 5 : 4)) / 2; i++) {
            open += '{"type":"submenu","id":"s' + i + '","label":"s","items":[';
            close += ']}';
          }
          return '{"menus":[{"id":"m","label":"M","items":[' + open +
                 (odd ? '{"type":"separator"}' : '') + close + ']}]}';
        };
        return [await send('install_app_menus', menus(128)),
                await send('install_app_menus', menus(129)),
                await send('install_app_menus', menus(5000)),
                await send('write_last_session', '{"tabs":[{"entry":"brindle-cloud://a/b/x",' +
                                                 '"entry":"brindle-cloud://a/b/y"}]}'),
                await send('install_app_menus', menus(4))];)");
    ASSERT_EQ(answers.size(), 5u) << answers;
    EXPECT_EQ(answers[0], Json::array({200, nullptr}));
    for (int i : {1, 2}) {
        EXPECT_EQ(answers[i][0], 500);
        EXPECT_TRUE(answers[i][1].is_string() &&
                    answers[i][1].get<std::string>().starts_with(
                        "invalid JSON arguments: recursion limit exceeded at line 1 column "))
            << answers[i];
    }
    EXPECT_EQ(answers[3], Json::array({500,
                                       "invalid args `tabs` for command `write_last_session`: "
                                       "duplicate field `entry`"}));
    EXPECT_EQ(answers[4], Json::array({200, nullptr}));
    EXPECT_TRUE(s.program.process().running());
}

// A quit request that arrives while the program starts ends it: before the
// event loop runs, as any program that has not started yet, and at the moment
// the loop takes such requests over, before set-up has run, as an ordinary
// quit.
TEST(Process, ASigtermWhileStartingEndsTheProgram) {
    TempDir home;
    Session session(home.path());
    auto catches_sigterm = [](pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigCgt:"))
                return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
        return false;
    };
    for (bool loop_takes_over : {false, true}) {
        window_testing::Child program({(testing_support::bin_dir() / "sorrel").string()},
                                      session.environment(), home.path(),
                                      home.path() / "program.log");
        if (loop_takes_over) {
            ASSERT_TRUE(window_testing::eventually([&] { return catches_sigterm(program.pid()); }));
        }
        program.signal(SIGTERM);
        auto status = program.wait(30s);
        ASSERT_TRUE(status) << "the program went on starting after SIGTERM";
        if (loop_takes_over) {
            EXPECT_EQ(*status, 0);
        }
    }
}

TEST(Process, StartedAsTheRecognitionWorkerItEndsWithoutAWindow) {
    // No display at all: a process that tried to open a window would fail.
    auto result = testing_support::run_process(testing_support::bin_dir() / "sorrel",
                                               {"--ocr-worker", "/nonexistent-models"}, "", 30s,
                                               {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
