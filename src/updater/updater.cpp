/*
 * Carries an update through its steps, each leaving what the next one needs in `pending_`: a check
 * stores the offered release, a download copies that release and stores it beside its package, and
 * an install consumes the pair. Installing happens either on request, which also records the
 * relaunch path and asks for the exit, or during the quit, where a failure has no caller to
 * answer. Each step builds its own Facility from the settings.
 */
#include "updater/updater.hpp"

#include <cerrno>
#include <chrono>
#include <limits>

#include "bug_report/report.hpp"
#include "core/log.hpp"
#include "ipc/dispatcher.hpp"

namespace updater {
namespace {

constexpr const char* kNothingChecked = "확인한 업데이트가 없습니다";
constexpr const char* kNothingDownloaded = "내려받은 업데이트가 없습니다";
constexpr const char* kStoreOnly = "Microsoft Store 판에서만 업데이트할 수 있습니다";

}  // namespace

std::optional<std::filesystem::path> Updater::relaunch_target() const {
    std::lock_guard lock(relaunch_mutex_);
    return relaunch_;
}

std::expected<core::Json, std::string> Updater::check_update(std::stop_token stop) {
    auto facility = Facility::create(settings_);
    if (!facility) return std::unexpected(facility.error().message);
    auto offer = facility->check(stop);
    if (!offer) return std::unexpected(offer.error().message);
    if (!*offer) return core::Json(nullptr);  // an earlier offer stays in `found`
    // The answer is built before the offer is moved into `pending_`, since the move leaves the
    // offer's strings unspecified. Missing notes become null.
    core::Json found = {{"version", (*offer)->version},
                        {"notes", (*offer)->notes ? core::Json(*(*offer)->notes) : core::Json()}};
    std::lock_guard lock(pending_.found_mutex);
    pending_.found = std::move(**offer);
    return found;
}

std::expected<void, std::string> Updater::download_update(const ipc::Channel& progress,
                                                          std::stop_token stop) {
    std::optional<Release> release;
    {
        // Works on a copy so the lock is not held during the transfer: a check can store a newer
        // offer meanwhile, and this download still finishes the release it began with.
        std::lock_guard lock(pending_.found_mutex);
        release = pending_.found;
    }
    if (!release) return std::unexpected(kNothingChecked);
    auto facility = Facility::create(settings_);
    if (!facility) return std::unexpected(facility.error().message);

    // One message per whole percent; the first chunk always reports.
    std::uint64_t received = 0;
    // No real percentage equals this value, so 0% is reported too. With a total of 1000 and chunks
    // of 4, the first chunk sends 0.004, the second is still 0% and sends nothing, and the third
    // reaches 1% and sends 0.012.
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        received += length;
        if (!total || *total == 0) return;
        std::uint64_t percent = received * 100 / *total;
        if (percent == last) return;
        last = percent;
        progress.send(static_cast<double>(received) / static_cast<double>(*total));
    };
    auto package = facility->download(*release, on_chunk, stop);
    if (!package) return std::unexpected(package.error().message);

    std::lock_guard lock(pending_.downloaded_mutex);
    // The release is kept with its package, so a later check that replaces `found` cannot pair
    // this package with another release. A failed download returns earlier and leaves the previous
    // pair in place.
    pending_.downloaded = Pending::Downloaded{std::move(*release), std::move(*package)};
    return {};
}

std::expected<void, std::string> Updater::install_update() {
    {
        std::lock_guard lock(pending_.downloaded_mutex);
        if (!pending_.downloaded) return std::unexpected(kNothingDownloaded);
        auto facility = Facility::create(settings_);
        if (!facility) return std::unexpected(facility.error().message);
        auto installed =
            facility->install(pending_.downloaded->release, pending_.downloaded->package);
        // A failed install keeps the package: a later install or the quit retries it.
        if (!installed) return std::unexpected(installed.error().message);
        pending_.downloaded.reset();
        std::lock_guard target(relaunch_mutex_);
        relaunch_ = installed->root / installed->executable;
    }
    // The hooks run after `downloaded_mutex` is released: an exit that leads to install_on_quit on
    // this thread would otherwise lock the same non-recursive mutex twice. The slot is already
    // empty by then, so the quit does not install the package again.
    if (hooks_.delete_written_drafts) hooks_.delete_written_drafts();
    if (hooks_.exit) hooks_.exit(0);
    return {};
}

void Updater::install_on_quit() {
    std::lock_guard lock(pending_.downloaded_mutex);
    if (!pending_.downloaded) return;
    if (hooks_.hide_windows) hooks_.hide_windows();
    auto facility = Facility::create(settings_);
    core::Result<Installation> installed = std::unexpected(core::Error{});
    if (facility)
        installed = facility->install(pending_.downloaded->release, pending_.downloaded->package);
    else
        installed = std::unexpected(facility.error());
    if (installed) return;
    std::string text = "종료하며 업데이트를 설치하지 못했습니다: " + installed.error().message;
    core::log::warn("updater", text);
    int code = installed.error().code;
    // A folder the user may not write to is reported as a warning, other failures as errors. The
    // local log above gets its line even without a reporter.
    bool permission = code == EACCES || code == EPERM;
    if (!hooks_.reporter) return;
    hooks_.reporter->message(permission ? core::log::Level::warn : core::log::Level::error, text);
    hooks_.reporter->flush(std::chrono::seconds(2));
}

void register_commands(ipc::Registry& registry, Updater& updater) {
    using ipc::Answer;
    using ipc::Runs;
    auto answer = [](std::expected<void, std::string> result) {
        return result ? Answer::ok() : Answer::message(std::move(result.error()));
    };
    // The handlers hold `updater` by reference, so it must outlive their use by the registry.
    registry.add0("check_update", Runs::task, [&updater] {
        auto found = updater.check_update(core::current_stop_token());
        return found ? Answer::ok(std::move(*found)) : Answer::message(std::move(found.error()));
    });
    registry.add<ipc::Channel>(
        "download_update", Runs::task, {"progress"}, [&updater, answer](ipc::Channel progress) {
            return answer(updater.download_update(progress, core::current_stop_token()));
        });
    registry.add0("install_update", Runs::task,
                  [&updater, answer] { return answer(updater.install_update()); });
    // This build is no store edition: the store commands never update.
    registry.add0("install_store_update", Runs::task, [] { return Answer::message(kStoreOnly); });
    registry.add0("download_store_update", Runs::task, [] { return Answer::message(kStoreOnly); });
    registry.add0("microsoft_store_update", Runs::task, [] { return Answer::ok(false); });
}

}  // namespace updater
