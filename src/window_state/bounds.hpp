// The bounds of window "main" across runs. While the program runs, the last
// normal (not maximised, full-screen or minimised) bounds are kept in memory;
// at exit they go to "main-window-bounds.json", and the next start puts them
// back if they still overlap a monitor. When that file holds nothing, the
// window-state facility's own record of the window is fitted to the monitors
// instead.
//
// The recorded position is the outer frame's, the size the content area's,
// both in logical pixels; they are applied the same way.
//
// Threads: remember, restore_bounds and persist on the main thread (they
// query the window); NormalBounds from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "window_state/window.hpp"

namespace window_state {

inline constexpr const char* kBoundsFile = "main-window-bounds.json";
// The window-state facility's state file, beside the bounds file.
inline constexpr const char* kFacilityFile = ".window-state.json";

struct LogicalBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const LogicalBounds&) const = default;
};

// {"x":…,"y":…,"width":…,"height":…}, in that order.
core::Json to_json(const LogicalBounds& bounds);
// An object with all four keys (others ignored) or an array of the four
// numbers in field order; anything else is no bounds.
std::optional<LogicalBounds> bounds_from_json(const core::Json& json);

// The facility's record of one window, physical pixels.
struct SavedBounds {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool decorated = true;    // kept by the facility; not read for the bounds
    bool fullscreen = false;  // kept by the facility; not read for the bounds
};

// The facility file's records by window label. One record that lacks one of
// the seven keys, or holds a value of another type, makes the whole file
// unreadable: the map is then empty. A record may also be an array of the
// seven values in the order width, height, x, y, prev_x, prev_y, maximized.
std::map<std::string, SavedBounds> records_from_json(const core::Json& json);
core::Json to_json(const SavedBounds& record);

// The saved bounds, when they overlap a monitor (strictly) and have a
// positive size; applied as they are, without clamping.
std::optional<LogicalBounds> fit_saved(const LogicalBounds& saved,
                                       std::span<const Monitor> monitors);
// The facility's record fitted to the monitor it overlaps most (the later one
// on a tie), in that monitor's logical pixels; nothing when it overlaps none.
std::optional<LogicalBounds> fit_record(const SavedBounds& record,
                                        std::span<const Monitor> monitors);

// The one copy of the last normal bounds while the program runs.
class NormalBounds {
  public:
    void set(const LogicalBounds& bounds);
    std::optional<LogicalBounds> get() const;

  private:
    mutable std::mutex mutex_;
    std::optional<LogicalBounds> bounds_;
};

// Records the window's current bounds when they are normal. Never fails: a
// query that fails records nothing.
void remember(Window& window, NormalBounds& normal);

// Applies the saved bounds from `folder` (the configuration folder), or the
// facility's record when the bounds file holds none. Succeeds without
// applying anything when neither gives bounds on a current monitor.
core::Status restore_bounds(Window& window, const std::filesystem::path& folder);

// At exit: records the latest bounds (only when the window still exists and
// its geometry was restored) and writes the bounds file. Nothing is written
// when no bounds were ever recorded. Failures are logged.
void persist(Window* window, bool geometry_ready, NormalBounds& normal,
             const std::filesystem::path& folder);

// The window-state facility: keeps each window's record (size, position,
// position before maximising, maximised, decorations, full screen) up to
// date from the window's changes, writes its state file at exit, and at the
// next start restores the maximised, decorations and full-screen state.
class Facility {
  public:
    // Reads the window's state into its record. Call on every move, resize
    // and state change, and once more before saving.
    void observe(Window& window);
    // Writes the records into the state file, keeping other windows' records.
    core::Status save(const std::filesystem::path& folder) const;
    // Restores the maximised, decorations and full-screen state saved for
    // the window (not its size, position or visibility).
    core::Status restore_state(Window& window, const std::filesystem::path& folder) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, SavedBounds> records_;
};

}  // namespace window_state
