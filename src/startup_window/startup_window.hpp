// The one moment window "main" is shown: only after its saved geometry has
// been applied (the Geometry milestone) and the editor page has said it is
// ready (the Editor milestone, from `main_window_ready`, or from the 8-second
// watchdog when the page never says so). The milestones may arrive in either
// order; whichever comes second shows and focuses the window. Later signals
// change nothing.
//
// Threads: `signal` from any thread (it only posts); the posted job, `restore`
// and `show_now` on the main thread. The Readiness mutex is held only while
// flags are read or changed, never while the window is shown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/runtime.hpp"
#include "window_state/bounds.hpp"
#include "window_state/window.hpp"

namespace startup_window {

enum class Milestone { geometry, editor };

struct Readiness {
    bool geometry = false;
    bool editor = false;
    bool shown = false;
};

inline constexpr std::chrono::seconds kEditorWatchdog{8};

class StartupWindow {
  public:
    // Records `milestone`. True when the window must be shown now: both
    // milestones are in and it was not shown yet (it then counts as shown).
    bool arrive(Milestone milestone);
    // Showing failed: a later signal may try again.
    void show_failed();
    bool geometry_ready() const;
    Readiness readiness() const;

  private:
    mutable std::mutex mutex_;
    Readiness readiness_;
};

// Runs work on the main thread at its next turn.
using Post = std::function<void(std::function<void()>)>;

// What the start-up sequence works on. The window outlives every job posted
// for it (the window program keeps it until the process ends).
struct Target {
    StartupWindow& state;
    window_state::Window& window;
    window_state::NormalBounds& normal;
    const window_state::Facility& facility;
    std::filesystem::path folder;  // the configuration folder
    Post post;
};

// The job `signal` posts: records the milestone and shows and focuses the
// window when it is due. Main thread.
void show_when_ready(StartupWindow& state, window_state::Window& window, Milestone milestone);

// Posts `show_when_ready` to the main thread.
void signal(const Target& target, Milestone milestone);

// Applies the saved bounds at once, then posts the rest: remember the bounds
// just applied, restore the facility's maximised, decorations and full-screen
// state, and post the Geometry milestone. Main thread.
void restore(const Target& target);

// Sends the Editor milestone after `delay` on the task pool, unless the pool
// stops first.
void show_if_editor_stalls(const Target& target, core::TaskPool& tasks,
                           std::chrono::milliseconds delay = kEditorWatchdog);

}  // namespace startup_window
