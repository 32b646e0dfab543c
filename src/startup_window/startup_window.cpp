/*
 * Decides when the main window first appears. Signals from other threads are posted to the main
 * thread, where the flags are updated under a mutex and the signal that completes the pair shows
 * the window. Restoring geometry and the editor watchdog both feed into that same path.
 */
#include "startup_window/startup_window.hpp"

#include "core/log.hpp"

namespace startup_window {

bool StartupWindow::arrive(Milestone milestone) {
    std::lock_guard lock(mutex_);
    (milestone == Milestone::geometry ? readiness_.geometry : readiness_.editor) = true;
    if (readiness_.shown || !readiness_.geometry || !readiness_.editor) return false;
    // Claimed under the lock before the window is shown, so two signals cannot both be told to
    // show it. show_failed takes the claim back; the milestones stay set, so any later signal is
    // enough to retry.
    readiness_.shown = true;
    return true;
}

void StartupWindow::show_failed() {
    std::lock_guard lock(mutex_);
    readiness_.shown = false;
}

bool StartupWindow::geometry_ready() const {
    std::lock_guard lock(mutex_);
    return readiness_.geometry;
}

Readiness StartupWindow::readiness() const {
    std::lock_guard lock(mutex_);
    return readiness_;
}

void show_when_ready(StartupWindow& state, window_state::Window& window, Milestone milestone) {
    if (!state.arrive(milestone)) return;
    if (auto shown = window.show(); !shown) {
        state.show_failed();
        core::log::warn("startup_window",
                        "편집기 창을 표시하지 못했습니다: " + shown.error().message);
        return;
    }
    (void)window.focus();
}

void signal(const Target& target, Milestone milestone) {
    StartupWindow* state = &target.state;
    window_state::Window* window = &target.window;
    target.post([state, window, milestone] { show_when_ready(*state, *window, milestone); });
}

void restore(const Target& target) {
    if (auto applied = window_state::restore_bounds(target.window, target.folder); !applied)
        core::log::warn("startup_window",
                        "창의 크기와 위치를 복원하지 못했습니다: " + applied.error().message);
    // The posted jobs outlive this call, so they carry a copy; its references still name the same
    // window and state.
    Target t = target;
    target.post([t] {
        // Recorded before a maximised or full-screen state comes back, so the
        // normal bounds are the ones just applied.
        window_state::remember(t.window, t.normal);
        // A failure is only logged, so the geometry milestone still follows and the window is not
        // left hidden.
        if (auto state = t.facility.restore_state(t.window, t.folder); !state)
            core::log::warn("startup_window",
                            "창 상태를 복원하지 못했습니다: " + state.error().message);
        t.post([t] { signal(t, Milestone::geometry); });
    });
}

void show_if_editor_stalls(const Target& target, core::TaskPool& tasks,
                           std::chrono::milliseconds delay) {
    Target t = target;
    tasks.spawn([t, delay](std::stop_token stop) {
        // If the window is already shown, this late signal has no effect.
        if (core::sleep_for(stop, delay)) signal(t, Milestone::editor);
    });
}

}  // namespace startup_window
