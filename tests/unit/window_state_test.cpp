// Window bounds across runs and the moment window "main" is shown, against a
// window held in memory.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.hpp"
#include "startup_window/startup_window.hpp"
#include "support/posted_jobs.hpp"
#include "support/temp_dir.hpp"
#include "window_state/bounds.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using window_state::LogicalBounds;
using window_state::Monitor;
using window_state::SavedBounds;

// A window on a screen of monitors, recording what was done to it.
class FakeWindow final : public window_state::Window {
  public:
    std::vector<Monitor> screens;
    bool maximized = false, fullscreen = false, minimized = false, decorated = true;
    int x = 0, y = 0;                // physical
    unsigned width = 0, height = 0;  // physical
    double scale = 1.0;
    // failing_shows is the number of coming show() calls that fail. It counts down, so a later try
    // succeeds.
    int shows = 0, focuses = 0, failing_shows = 0;
    std::vector<std::string> calls;

    FakeWindow() {
        Monitor full;
        full.width = 1920;
        full.height = 1080;
        screens.push_back(full);
    }

    std::string label() const override { return "main"; }
    core::Result<std::vector<Monitor>> monitors() override { return screens; }
    core::Result<bool> is_maximized() override { return maximized; }
    core::Result<bool> is_fullscreen() override { return fullscreen; }
    core::Result<bool> is_minimized() override { return minimized; }
    core::Result<bool> is_decorated() override { return decorated; }
    core::Result<window_state::PhysicalPosition> outer_position() override {
        return window_state::PhysicalPosition{x, y};
    }
    core::Result<window_state::PhysicalSize> inner_size() override {
        return window_state::PhysicalSize{width, height};
    }
    core::Result<double> scale_factor() override { return scale; }
    core::Status set_inner_size(double w, double h) override {
        calls.push_back("size");
        // The cast cuts off fractions. At scale 2 a logical width of 800 becomes 1600 physical.
        width = static_cast<unsigned>(w * scale);
        height = static_cast<unsigned>(h * scale);
        return {};
    }
    core::Status set_outer_position(double px, double py) override {
        calls.push_back("position");
        x = static_cast<int>(px * scale);
        y = static_cast<int>(py * scale);
        return {};
    }
    core::Status set_maximized(bool m) override {
        calls.push_back(m ? "maximize" : "unmaximize");
        maximized = m;
        return {};
    }
    core::Status set_fullscreen(bool f) override {
        calls.push_back("fullscreen");
        fullscreen = f;
        return {};
    }
    core::Status set_decorated(bool d) override {
        calls.push_back("decorated");
        decorated = d;
        return {};
    }
    core::Status show() override {
        // A failed call leaves shows alone, so shows counts successes.
        if (failing_shows > 0) {
            --failing_shows;
            return core::fail("cannot show");
        }
        ++shows;
        return {};
    }
    core::Status focus() override {
        ++focuses;
        return {};
    }
};

// Takes the monitors by value and passes them on as a local variable.
std::optional<LogicalBounds> fit(const LogicalBounds& b, std::vector<Monitor> monitors) {
    return window_state::fit_saved(b, monitors);
}

// Saved bounds are logical, while monitors are given in physical pixels with their scale. A window
// from -800 with width 800 ends at 0 and so just touches the monitor, which is not enough; one
// that starts at 1919 shares one column and is applied.
TEST(SavedBounds, AreAppliedOnlyWhenTheyOverlapAMonitorStrictly) {
    const std::vector<Monitor> one{{0, 0, 1920, 1080, 1.0}};
    const std::vector<Monitor> hidpi_right{{0, 0, 1920, 1080, 1.0}, {3840, 0, 3840, 2160, 2.0}};
    struct Case {
        const char* what;
        LogicalBounds saved;
        std::vector<Monitor> monitors;
        bool applied;
    } cases[] = {
        {"inside", {100, 100, 800, 600}, one, true},
        {"one pixel over the right edge", {1919, 100, 800, 600}, one, true},
        {"right edge on the monitor's left edge", {-800, 100, 800, 600}, one, false},
        {"left edge on the monitor's right edge", {1920, 100, 800, 600}, one, false},
        {"bottom edge on the monitor's top edge", {100, -600, 800, 600}, one, false},
        {"on a monitor since disconnected", {2000, 100, 800, 600}, one, false},
        {"zero width", {100, 100, 0, 600}, one, false},
        {"negative height", {100, 100, 800, -5}, one, false},
        // 3840 physical at scale 2 begins at logical 1920; the gap before it
        // (1920 to 1920) is empty, so 1920 lies on the second monitor.
        {"on a scaled monitor", {1930, 10, 800, 600}, hidpi_right, true},
        {"far off every monitor", {10000, 10000, 800, 600}, hidpi_right, false},
    };
    for (const auto& c : cases) {
        auto fitted = fit(c.saved, c.monitors);
        EXPECT_EQ(fitted.has_value(), c.applied) << c.what;
        // Applied as saved: no clamping, no minimum.
        if (fitted) {
            // The part that hangs over the edge of the monitor is kept as well.
            EXPECT_EQ(*fitted, c.saved) << c.what;
        }
    }
}

TEST(FacilityRecord, FitsTheMonitorItOverlapsMost) {
    // The prev values differ from x and y, so the results show which pair was used for the
    // position.
    SavedBounds normal{.width = 1000, .height = 800, .x = 100, .y = 50, .prev_x = 7, .prev_y = 9};
    SavedBounds maximized = normal;
    maximized.maximized = true;
    maximized.x = 0;
    maximized.y = 0;
    // Two monitors; the record overlaps both by the same area.
    SavedBounds straddling{.width = 400, .height = 100, .x = 1720, .y = 0};
    const std::vector<Monitor> two{{0, 0, 1920, 1080, 1.0}, {1920, 0, 1920, 1080, 2.0}};

    auto a = window_state::fit_record(normal, two);
    ASSERT_TRUE(a);
    // Records are in physical pixels. On a monitor of scale 1 the logical bounds come out with the
    // same numbers.
    EXPECT_EQ(*a, (LogicalBounds{100, 50, 1000, 800}));
    // Maximised: placed where it was before it was maximised.
    auto b = window_state::fit_record(maximized, two);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (LogicalBounds{7, 9, 1000, 800}));
    // A tie goes to the later monitor, whose scale divides.
    auto c = window_state::fit_record(straddling, two);
    ASSERT_TRUE(c);
    // Divided by the second monitor's scale of 2: 1720 becomes 860, 400 becomes 200 and 100
    // becomes 50. The first monitor would have left the numbers as they are.
    EXPECT_EQ(*c, (LogicalBounds{860, 0, 200, 50}));
    SavedBounds off = normal;
    // Both monitors together end at 3840, so nothing overlaps. Without monitors there is nothing
    // to fit either.
    off.x = 5000;
    EXPECT_FALSE(window_state::fit_record(off, two));
    EXPECT_FALSE(window_state::fit_record(normal, {}));
}

TEST(FacilityRecord, OneBadRecordMakesTheWholeFileUnreadable) {
    auto parse = [](const char* text) {
        // The text has to be valid JSON, as the parse result is dereferenced unchecked. An empty
        // answer therefore comes from the records and not from the syntax.
        return window_state::records_from_json(*core::parse_json(text));
    };
    const char* good = R"("main":{"width":800,"height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,)"
                       R"("maximized":false,"visible":true})";
    // Shows that the good record is readable by itself, extra "visible" key included, so the empty
    // results below are due to its bad neighbour.
    EXPECT_EQ(parse((std::string("{") + good + "}").c_str()).size(), 1u);
    // The array form holds width, height, x, y, prev_x, prev_y and maximized, in that order.
    EXPECT_EQ(parse(R"({"main":[800,600,1,2,3,4,true]})").at("main").maximized, true);
    struct Case {
        const char* what;
        const char* other;
    } bad[] = {
        {"missing prev_y", R"({"width":1,"height":1,"x":0,"y":0,"prev_x":0,"maximized":false})"},
        {"width as a float", R"({"width":1.5,"height":1,"x":0,"y":0,"prev_x":0,"prev_y":0,)"
                             R"("maximized":false})"},
        {"negative height", R"({"width":1,"height":-1,"x":0,"y":0,"prev_x":0,"prev_y":0,)"
                            R"("maximized":false})"},
        {"x beyond 32 bits", R"({"width":1,"height":1,"x":4294967296,"y":0,"prev_x":0,)"
                             R"("prev_y":0,"maximized":false})"},
        {"maximized as a number", R"({"width":1,"height":1,"x":0,"y":0,"prev_x":0,"prev_y":0,)"
                                  R"("maximized":0})"},
        {"short array", R"([1,1,0,0,0,0])"},
    };
    for (const auto& c : bad) {
        // The good record stands beside the bad one, so an empty result means it was given up too.
        std::string file = std::string("{") + good + R"(,"other":)" + c.other + "}";
        EXPECT_TRUE(parse(file.c_str()).empty()) << c.what;
    }
}

TEST(FacilityRecord, EveryFieldWrittenIsReadBack) {
    // Uses the limits of the 32-bit types, so a narrower or differently signed type on either path
    // would change the text. The minimum is written as a subtraction because 2147483648 itself
    // does not fit an int.
    const SavedBounds full{4'294'967'295u, 7,   -2'147'483'647 - 1, 2'147'483'647, -3, 4, true,
                           false,          true};
    const core::Json file = {{"main", window_state::to_json(full)}};
    EXPECT_EQ(core::dump_json(file),
              R"({"main":{"width":4294967295,"height":7,"x":-2147483648,"y":2147483647,)"
              R"("prev_x":-3,"prev_y":4,"maximized":true,"decorated":false,"fullscreen":true}})");
    auto read = window_state::records_from_json(*core::parse_json(core::dump_json(file)));
    ASSERT_EQ(read.size(), 1u);
    // Compared as JSON text, which covers all the fields that are written.
    EXPECT_EQ(core::dump_json(window_state::to_json(read.at("main"))),
              core::dump_json(file["main"]));
    // The facility's own keys never make a record unreadable.
    auto lax = window_state::records_from_json(*core::parse_json(
        R"({"w":{"width":1,"height":1,"x":0,"y":0,"prev_x":0,"prev_y":0,"maximized":false,)"
        R"("decorated":"no"}})"));
    ASSERT_EQ(lax.size(), 1u);
    // "no" is not a boolean, so the value falls back to true while the rest of the record is still
    // used.
    EXPECT_TRUE(lax.at("w").decorated);
}

TEST(BoundsFile, ReadsObjectsAndArraysAndNothingElse) {
    auto read = [](const char* text) {
        return window_state::bounds_from_json(*core::parse_json(text));
    };
    // Unknown keys are ignored, and whole numbers and fractions are both accepted.
    EXPECT_EQ(read(R"({"x":1,"y":2.5,"width":3,"height":4,"extra":true})"),
              (LogicalBounds{1, 2.5, 3, 4}));
    EXPECT_EQ(read("[1,2,3,4]"), (LogicalBounds{1, 2, 3, 4}));
    // An array needs exactly four values, an object needs all four keys, and a number in quotes
    // does not count.
    for (const char* text : {"null", R"({"x":1,"y":2,"width":3})", "[1,2,3]", "[1,2,3,4,5]",
                             R"({"x":"1","y":2,"width":3,"height":4})"})
        EXPECT_FALSE(read(text)) << text;
    // Written compact, in field order.
    EXPECT_EQ(core::dump_json(window_state::to_json(LogicalBounds{10, 20, 1000.5, 700})),
              R"({"x":10.0,"y":20.0,"width":1000.5,"height":700.0})");
}

TEST(RestoreBounds, PrefersTheBoundsFileAndFallsBackToTheFacilityRecord) {
    // Its numbers differ from those in the bounds files below, so the final geometry tells which
    // source was used.
    const char* record = R"({"main":{"width":900,"height":700,"x":40,"y":30,"prev_x":40,)"
                         R"("prev_y":30,"maximized":false}})";
    struct Case {
        const char* what;
        std::optional<std::string> bounds_file;
        std::optional<LogicalBounds> applied;
    } cases[] = {
        {"bounds file", R"({"x":100,"y":120,"width":1000,"height":700})",
         LogicalBounds{100, 120, 1000, 700}},
        {"bounds file holds null", "null", LogicalBounds{40, 30, 900, 700}},
        {"no bounds file", std::nullopt, LogicalBounds{40, 30, 900, 700}},
        {"malformed bounds file", "{\"x\":", LogicalBounds{40, 30, 900, 700}},
        // Bounds off every monitor are not applied, and the record is not
        // consulted either: the window keeps its configured place.
        {"bounds far off", R"({"x":10000,"y":10000,"width":1000,"height":700})", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / window_state::kFacilityFile, record);
        if (c.bounds_file) write_file(dir / window_state::kBoundsFile, *c.bounds_file);
        FakeWindow window;
        // Stands for the configured place. A case without applied bounds has to end with these
        // four values unchanged.
        window.x = 320;
        window.y = 140;
        window.width = 1280;
        window.height = 800;
        // A missing, malformed or unsuitable file is no failure: the call succeeds in each of
        // these cases.
        ASSERT_TRUE(window_state::restore_bounds(window, dir.path())) << c.what;
        // The window has scale 1, so its physical numbers can be compared directly with logical
        // bounds.
        LogicalBounds now{double(window.x), double(window.y), double(window.width),
                          double(window.height)};
        EXPECT_EQ(now, c.applied.value_or(LogicalBounds{320, 140, 1280, 800})) << c.what;
        if (c.applied) {
            // One size call, then one position call: applying both sources in turn would show up
            // here as four calls.
            EXPECT_EQ(window.calls, (std::vector<std::string>{"size", "position"})) << c.what;
        }
    }
}

TEST(NormalBounds, RecordOnlyANormalWindowInLogicalPixels) {
    struct Case {
        const char* what;
        bool maximized, fullscreen, minimized;
        unsigned width;
        bool recorded;
    } cases[] = {
        {"normal", false, false, false, 2000, true},
        {"maximised", true, false, false, 2000, false},
        {"full screen", false, true, false, 2000, false},
        {"minimised", false, false, true, 2000, false},
        {"no width", false, false, false, 0, false},
    };
    for (const auto& c : cases) {
        FakeWindow window;
        // With scale 2 the normal case halves everything: 200, 100, 2000 and 1600 become 100, 50,
        // 1000 and 800.
        window.scale = 2.0;
        window.x = 200;
        window.y = 100;
        window.width = c.width;
        window.height = 1600;
        window.maximized = c.maximized;
        window.fullscreen = c.fullscreen;
        window.minimized = c.minimized;
        window_state::NormalBounds normal;
        // Puts known bounds in first, so a skipped window is seen to keep the earlier ones instead
        // of clearing them.
        normal.set({1, 2, 3, 4});
        window_state::remember(window, normal);
        LogicalBounds expected =
            c.recorded ? LogicalBounds{100, 50, 1000, 800} : LogicalBounds{1, 2, 3, 4};
        EXPECT_EQ(*normal.get(), expected) << c.what;
    }
}

TEST(Persist, WritesTheLastNormalBoundsAndNothingWhenNoneWereRecorded) {
    TempDir dir;
    FakeWindow window;
    window.x = 10;
    window.y = 20;
    window.width = 1000;
    window.height = 700;
    window_state::NormalBounds normal;

    // Nothing recorded and the geometry never restored: an old file stays.
    write_file(dir / window_state::kBoundsFile, "old");
    window_state::persist(&window, false, normal, dir.path());
    EXPECT_EQ(read_file(dir / window_state::kBoundsFile), "old");

    // Maximised at exit: the bounds from before are written.
    normal.set({50, 60, 800, 600});
    // The window itself still reports 10, 20, 1000 and 700, so the file shows that the recorded
    // bounds win while it is maximised.
    window.maximized = true;
    window_state::persist(&window, true, normal, dir.path());
    EXPECT_EQ(read_file(dir / window_state::kBoundsFile),
              R"({"x":50.0,"y":60.0,"width":800.0,"height":600.0})");

    window.maximized = false;
    // Now the window is normal again, so its present bounds are taken and the recorded 50, 60, 800
    // and 600 are replaced.
    window_state::persist(&window, true, normal, dir.path());
    EXPECT_EQ(read_file(dir / window_state::kBoundsFile),
              R"({"x":10.0,"y":20.0,"width":1000.0,"height":700.0})");
}

TEST(Facility, RestoresTheMaximisedDecorationsAndFullScreenStateItSaved) {
    TempDir dir;
    // A record of another window, in array form. Saving has to merge with this file instead of
    // replacing it.
    write_file(dir / window_state::kFacilityFile, R"({"other":[1,1,0,0,0,0,false]})");
    FakeWindow window;
    window.x = 30;
    window.y = 40;
    window.width = 900;
    window.height = 600;
    window_state::Facility facility;
    // Has to run while the window is still normal, because the record takes its normal size and
    // position from here.
    facility.observe(window);
    // Maximised later: the record keeps the normal size and position.
    window.maximized = true;
    window.decorated = false;
    // The geometry of a maximised window filling the monitor, which must not end up in the record
    // as its normal bounds.
    window.x = 0;
    window.y = 0;
    window.width = 1920;
    window.height = 1080;
    facility.observe(window);
    ASSERT_TRUE(facility.save(dir.path()));

    auto records = window_state::records_from_json(
        *core::parse_json(read_file(dir / window_state::kFacilityFile)));
    ASSERT_EQ(records.size(), 2u);  // the other window's record is kept
    const SavedBounds& main = records.at("main");
    EXPECT_EQ(main.width, 900u);
    // prev_x holds the place before maximising, which fit_record uses for a maximised record.
    EXPECT_EQ(main.prev_x, 30);
    EXPECT_TRUE(main.maximized);

    FakeWindow next;
    ASSERT_TRUE(facility.restore_state(next, dir.path()));
    // Size and position are left to restore_bounds. Full screen was saved as off, and no call is
    // made for it.
    EXPECT_EQ(next.calls, (std::vector<std::string>{"decorated", "maximize"}));
    EXPECT_TRUE(next.maximized);
    EXPECT_FALSE(next.decorated);
}

// Everything a startup signal works on. Jobs wait in queue until a test calls run(), so a test can
// look at the window both before and after them.
struct StartupFixture {
    TempDir dir;
    FakeWindow window;
    startup_window::StartupWindow state;
    window_state::NormalBounds normal;
    window_state::Facility facility;
    testing_support::PostedJobs queue;
    // Built anew for each call but bound to the same members, so signals share one state. The
    // fixture has to outlive the jobs in the queue.
    startup_window::Target target() {
        return {state, window, normal, facility, dir.path(), queue.post()};
    }
};

TEST(StartupWindow, ShowsOnceWhenBothMilestonesAreIn) {
    using startup_window::Milestone;
    struct Case {
        const char* what;
        std::vector<Milestone> signals;
        // Has to be as long as signals, as both are read with the same index.
        std::vector<int> shows_after;  // shows after each signal
    } cases[] = {
        {"geometry, then editor", {Milestone::geometry, Milestone::editor}, {0, 1}},
        {"editor before geometry", {Milestone::editor, Milestone::geometry}, {0, 1}},
        {"editor only", {Milestone::editor, Milestone::editor}, {0, 0}},
        {"watchdog after ready",
         {Milestone::geometry, Milestone::editor, Milestone::editor},
         {0, 1, 1}},
    };
    for (const auto& c : cases) {
        StartupFixture f;
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            int before = f.window.shows;
            startup_window::signal(f.target(), c.signals[i]);
            EXPECT_EQ(f.window.shows, before) << c.what << ": shown before the job ran";
            f.queue.run();
            EXPECT_EQ(f.window.shows, c.shows_after[i]) << c.what << " #" << i;
        }
        // The window is focused once for each time it is shown, and not again by a late signal.
        EXPECT_EQ(f.window.focuses, f.window.shows) << c.what;
    }
}

TEST(StartupWindow, AFailedShowLeavesItToTheNextSignal) {
    StartupFixture f;
    // Lets the first attempt fail and a second one succeed.
    f.window.failing_shows = 1;
    startup_window::signal(f.target(), startup_window::Milestone::geometry);
    startup_window::signal(f.target(), startup_window::Milestone::editor);
    f.queue.run();
    // Both signals came before the queue ran, yet one attempt was made: a second one would have
    // succeeded and made this 1.
    EXPECT_EQ(f.window.shows, 0);
    // The failure must not leave the window marked as shown, or the next signal would have nothing
    // to do.
    EXPECT_FALSE(f.state.readiness().shown);
    EXPECT_EQ(f.window.focuses, 0);
    // The editor milestone is in already. Signalling it again is what triggers the new attempt.
    startup_window::signal(f.target(), startup_window::Milestone::editor);
    f.queue.run();
    EXPECT_EQ(f.window.shows, 1);
    EXPECT_TRUE(f.state.readiness().shown);
}

TEST(StartupWindow, RestoreAppliesTheBoundsAndRecordsThemBeforeGeometryIsReady) {
    StartupFixture f;
    write_file(f.dir / window_state::kBoundsFile, R"({"x":100,"y":120,"width":1000,"height":700})");
    // The same geometry as the bounds file, but marked as maximised.
    write_file(f.dir / window_state::kFacilityFile, R"({"main":[1000,700,100,120,100,120,true]})");
    startup_window::restore(f.target());
    // Applied at once, on the calling thread.
    EXPECT_EQ(f.window.calls, (std::vector<std::string>{"size", "position"}));
    // Recording the bounds and the ready mark wait for the queued job, so neither is there yet.
    EXPECT_FALSE(f.normal.get());
    EXPECT_FALSE(f.state.geometry_ready());
    f.queue.run();
    // Recorded before the facility maximised the window, so the normal
    // bounds are the restored ones.
    EXPECT_EQ(f.normal.get(), (LogicalBounds{100, 120, 1000, 700}));
    EXPECT_TRUE(f.window.maximized);
    EXPECT_TRUE(f.state.geometry_ready());
    // Geometry alone does not show the window, as the editor milestone is still missing.
    EXPECT_EQ(f.window.shows, 0);
}

TEST(StartupWindow, TheWatchdogStandsInForTheEditor) {
    StartupFixture f;
    core::TaskPool tasks({.name = "watchdog", .max_threads = 1});
    startup_window::signal(f.target(), startup_window::Milestone::geometry);
    startup_window::show_if_editor_stalls(f.target(), tasks, std::chrono::milliseconds(50));
    // Waits for the watchdog's task to end. Running the queue earlier could miss the job it posts.
    tasks.wait_idle();
    f.queue.run();
    EXPECT_EQ(f.window.shows, 1);
    // No editor signal was sent here, so the watchdog itself entered that milestone when the 50 ms
    // were over.
    EXPECT_TRUE(f.state.readiness().editor);
}

}  // namespace
