/*
 * Remembers where a window was and puts it back, using two files. One holds the last normal bounds
 * in logical units: remember collects them in NormalBounds and persist writes them. The other
 * holds one record per window label in unscaled units plus its state flags: Facility::observe
 * fills the records and save merges them into the file. restore_bounds prefers the first file and
 * falls back to the second, keeping only bounds that meet a current monitor, while restore_state
 * applies the flags. NormalBounds and Facility each guard their data with their own mutex.
 */
#include "window_state/bounds.hpp"

#include <algorithm>
#include <cmath>

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "file_io/json_store.hpp"

namespace window_state {
namespace {

using core::Json;

namespace jr = core::json_reader;
namespace jrec = core::json_record;

const jrec::Table<LogicalBounds> kLogicalBounds{
    "struct LogicalBounds",
    {jrec::field<&LogicalBounds::x>("x"), jrec::field<&LogicalBounds::y>("y"),
     jrec::field<&LogicalBounds::width>("width"), jrec::field<&LogicalBounds::height>("height")}};

// The seven values the bounds are made of. The facility's own keys
// (decorated, fullscreen) stand outside the table: they follow them when
// written, and a missing or malformed one never makes a record unreadable.
const jrec::Table<SavedBounds> kSavedBounds{
    "struct SavedBounds",
    {jrec::field<&SavedBounds::width>("width"), jrec::field<&SavedBounds::height>("height"),
     jrec::field<&SavedBounds::x>("x"), jrec::field<&SavedBounds::y>("y"),
     jrec::field<&SavedBounds::prev_x>("prev_x"), jrec::field<&SavedBounds::prev_y>("prev_y"),
     jrec::field<&SavedBounds::maximized>("maximized")}};

std::optional<SavedBounds> record_from_json(const Json& j) {
    const auto tree = jr::from_json(j);
    auto read = kSavedBounds.read(tree);
    if (!read) return std::nullopt;
    SavedBounds r = *read;
    if (j.is_object()) {
        // A missing key or a value that is not a boolean leaves the default of SavedBounds
        // standing.
        if (auto it = j.find("decorated"); it != j.end() && it->is_boolean())
            r.decorated = it->get<bool>();
        if (auto it = j.find("fullscreen"); it != j.end() && it->is_boolean())
            r.fullscreen = it->get<bool>();
    }
    return r;
}

}  // namespace

Json to_json(const LogicalBounds& b) {
    return kLogicalBounds.write(b);
}

std::optional<LogicalBounds> bounds_from_json(const Json& j) {
    const auto tree = jr::from_json(j);
    auto read = kLogicalBounds.read(tree);
    if (!read) return std::nullopt;
    return *read;
}

std::map<std::string, SavedBounds> records_from_json(const Json& j) {
    std::map<std::string, SavedBounds> out;
    if (!j.is_object()) return {};
    for (const auto& [label, value] : j.items()) {
        auto record = record_from_json(value);
        // One unreadable record discards the whole map, including records already read, so callers
        // see either every label or none.
        if (!record) return {};
        out[label] = *record;
    }
    return out;
}

Json to_json(const SavedBounds& r) {
    Json j = kSavedBounds.write(r);
    j["decorated"] = r.decorated;
    j["fullscreen"] = r.fullscreen;
    return j;
}

std::optional<LogicalBounds> fit_saved(const LogicalBounds& b, std::span<const Monitor> monitors) {
    for (const Monitor& m : monitors) {
        // Monitors are divided by their own scale to compare with the logical bounds. One at x
        // 1920, 2880 wide, with scale 1.5 spans 1280 to 3200.
        double left = m.x / m.scale;
        double right = left + m.width / m.scale;
        double top = m.y / m.scale;
        double bottom = top + m.height / m.scale;
        // The comparisons are strict, so a window that merely touches a monitor's edge does not
        // overlap it. One with zero width lying inside a monitor does pass, which is why the size
        // is tested separately below.
        bool overlaps = b.x < right && b.x + b.width > left && b.y < bottom && b.y + b.height > top;
        if (!overlaps) continue;
        // The first overlapping monitor decides; a window without area is
        // never applied.
        if (!(b.width > 0) || !(b.height > 0)) return std::nullopt;
        return b;
    }
    return std::nullopt;
}

std::optional<LogicalBounds> fit_record(const SavedBounds& r, std::span<const Monitor> monitors) {
    // A maximised window's x and y describe the maximised frame, so the position from before is
    // used. Width and height need no such choice, because observe updates them for the normal
    // window only.
    std::int64_t px = r.maximized ? r.prev_x : r.x;
    std::int64_t py = r.maximized ? r.prev_y : r.y;
    std::int64_t w = r.width, h = r.height;
    const Monitor* best = nullptr;
    std::int64_t best_area = 0;
    for (const Monitor& m : monitors) {
        // The arithmetic is done in 64 bits because an area can exceed 32: 70000 by 70000 is
        // 4,900,000,000.
        std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
        std::int64_t ow = std::max<std::int64_t>(0, std::min(px + w, mx + mw) - std::max(px, mx));
        std::int64_t oh = std::max<std::int64_t>(0, std::min(py + h, my + mh) - std::max(py, my));
        // For a window at x 1800, 400 wide and 300 high, a monitor ending at 1920 gets 120 * 300 =
        // 36000 and its right-hand neighbour 280 * 300 = 84000, so the neighbour's scale is used.
        // Without the clamp to 0, two negative overlaps would multiply to a positive area.
        std::int64_t area = ow * oh;
        // ">=": on a tie the later monitor wins.
        if (!best || area >= best_area) {
            best = &m;
            best_area = area;
        }
    }
    // The first monitor is taken even with area 0, so a zero here means that no monitor shows any
    // of the window.
    if (!best || best_area == 0) return std::nullopt;
    double s = best->scale;
    return LogicalBounds{px / s, py / s, w / s, h / s};
}

void NormalBounds::set(const LogicalBounds& bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
}

std::optional<LogicalBounds> NormalBounds::get() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

void remember(Window& window, NormalBounds& normal) {
    // A failed query counts like a yes: unless the window is known to be in its normal state, the
    // bounds remembered earlier stay.
    for (auto query : {&Window::is_maximized, &Window::is_fullscreen, &Window::is_minimized}) {
        auto answer = (window.*query)();
        if (!answer || *answer) return;
    }
    auto position = window.outer_position();
    auto size = window.inner_size();
    auto scale = window.scale_factor();
    if (!position || !size || !scale) return;
    if (size->width == 0 || size->height == 0) return;
    // At scale 1.5, position 300,150 and size 1500x900 become 200,100 and 1000x600. Outer position
    // and inner size are the same pair restore_bounds sets, so the frame's thickness is not added
    // on each run.
    double s = *scale;
    normal.set({position->x / s, position->y / s, size->width / s, size->height / s});
}

core::Status restore_bounds(Window& window, const std::filesystem::path& folder) {
    auto monitors = window.monitors();
    if (!monitors) return std::unexpected(monitors.error());

    std::optional<LogicalBounds> target;
    auto bounds_path = file_io::app_data_file(folder, kBoundsFile);
    if (!bounds_path) return std::unexpected(bounds_path.error());
    auto saved_json = file_io::read_json_value(*bounds_path);
    std::optional<LogicalBounds> saved = saved_json ? bounds_from_json(*saved_json) : std::nullopt;
    // Readable bounds settle the matter even when they fit no monitor: the window then keeps its
    // current place, and the per-label record is not consulted.
    if (saved) {
        target = fit_saved(*saved, *monitors);
    } else {
        auto facility_path = file_io::app_data_file(folder, kFacilityFile);
        if (!facility_path) return std::unexpected(facility_path.error());
        auto facility_json = file_io::read_json_value(*facility_path);
        auto records = facility_json ? records_from_json(*facility_json)
                                     : std::map<std::string, SavedBounds>{};
        auto it = records.find(window.label());
        if (it != records.end()) target = fit_record(it->second, *monitors);
    }
    if (!target) return {};
    SORREL_TRY(window.set_inner_size(target->width, target->height));
    SORREL_TRY(window.set_outer_position(target->x, target->y));
    return {};
}

void persist(Window* window, bool geometry_ready, NormalBounds& normal,
             const std::filesystem::path& folder) {
    // Without a usable window, the bounds remembered earlier are still written. If there are none,
    // the file is left alone.
    if (window && geometry_ready) remember(*window, normal);
    auto bounds = normal.get();
    if (!bounds) return;
    auto path = file_io::app_data_file(folder, kBoundsFile);
    std::string error;
    if (!path) {
        error = path.error().message;
    } else if (auto written = file_io::write_json_value(*path, to_json(*bounds)); !written) {
        error = written.error().message;
    }
    if (!error.empty())
        core::log::warn("window_state", "창의 크기와 위치를 저장하지 못했습니다: " + error);
}

void Facility::observe(Window& window) {
    auto maximized = window.is_maximized();
    auto fullscreen = window.is_fullscreen();
    auto minimized = window.is_minimized();
    auto decorated = window.is_decorated();
    if (!maximized || !fullscreen || !minimized || !decorated) return;
    std::lock_guard lock(mutex_);
    SavedBounds& r = records_[window.label()];
    r.maximized = *maximized;
    r.fullscreen = *fullscreen;
    r.decorated = *decorated;
    // The flags are already stored, but a minimised window's geometry is not its real place, so
    // the earlier position and size are kept.
    if (*minimized) return;
    auto position = window.outer_position();
    auto size = window.inner_size();
    if (!position || !size) return;
    r.x = position->x;
    r.y = position->y;
    // Size and the position before maximising follow the normal window only.
    if (!*maximized && !*fullscreen) {
        r.prev_x = position->x;
        r.prev_y = position->y;
        r.width = size->width;
        r.height = size->height;
    }
}

core::Status Facility::save(const std::filesystem::path& folder) const {
    auto path = file_io::app_data_file(folder, kFacilityFile);
    if (!path) return std::unexpected(path.error());
    // Starts from the existing file so that labels not observed in this run survive. Content that
    // is missing, unreadable or not an object is replaced by a fresh one.
    Json file = Json::object();
    if (auto existing = file_io::read_json_value(*path); existing && existing->is_object())
        file = *existing;
    {
        // The lock covers only the copy into `file`, so observe does not wait for the disk write.
        std::lock_guard lock(mutex_);
        if (records_.empty()) return {};
        for (const auto& [label, record] : records_) file[label] = to_json(record);
    }
    auto written = file_io::write_json_value(*path, file);
    if (!written) return std::unexpected(written.error());
    return {};
}

core::Status Facility::restore_state(Window& window, const std::filesystem::path& folder) const {
    auto path = file_io::app_data_file(folder, kFacilityFile);
    if (!path) return std::unexpected(path.error());
    auto json = file_io::read_json_value(*path);
    if (!json) return {};
    auto records = records_from_json(*json);
    auto it = records.find(window.label());
    if (it == records.end()) return {};
    const SavedBounds& r = it->second;
    // Only states that differ from a plain window are applied, and the first setter that fails
    // ends the restore with its error.
    if (!r.decorated) SORREL_TRY(window.set_decorated(false));
    if (r.maximized) SORREL_TRY(window.set_maximized(true));
    if (r.fullscreen) SORREL_TRY(window.set_fullscreen(true));
    return {};
}

}  // namespace window_state
