// The update commands the page calls (check, download with progress, install
// and restart; three store-edition commands that never update), the state
// kept between them, and the install that quitting performs.
//
// Threads: the commands run as tasks; install_on_quit runs on whichever thread
// performs the quit. Each slot of Pending has its own mutex, held only to copy
// or replace its content, except that an install keeps `downloaded` locked
// while it verifies and installs, so an install and a finishing download never
// interleave.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "ipc/request.hpp"
#include "updater/facility.hpp"
#include "updater/on_quit.hpp"

namespace bug_report {
class Reporter;
}

namespace ipc {
class Registry;
}

namespace updater {

// What the commands keep between steps; nothing of it is written to disk.
struct Pending {
    struct Downloaded {
        Release release;
        core::Bytes package;  // complete, its signature verified once
    };
    std::mutex found_mutex;
    std::optional<Release> found;  // the last offer; never emptied
    std::mutex downloaded_mutex;
    std::optional<Downloaded> downloaded;  // emptied by a successful install_update
};

// What the updater asks of the program around it.
struct Hooks {
    std::function<void()> delete_written_drafts;
    std::function<void(int)> exit;
    std::function<void()> hide_windows;
    // Where an install that failed while quitting is reported; none: nowhere.
    bug_report::Reporter* reporter = nullptr;
};

class Updater {
  public:
    Updater(Settings settings, Hooks hooks)
        : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

    // The offered release as {"version","notes"}, or null when none is newer.
    std::expected<core::Json, std::string> check_update(std::stop_token stop);
    // Downloads the last offer, sending the fraction received on `progress`
    // at most once per whole percent (nothing when the size is unknown).
    std::expected<void, std::string> download_update(const ipc::Channel& progress,
                                                     std::stop_token stop);
    // Installs the downloaded package, deletes this process's drafts, arranges
    // the relaunch and asks the program to exit.
    std::expected<void, std::string> install_update();
    // Installs a downloaded package while quitting; failures are logged and
    // reported, never answered. The program is not reopened afterwards.
    void install_on_quit();

    // The installed program to start once this process has ended (see
    // relaunch); nothing until install_update has installed an update.
    std::optional<std::filesystem::path> relaunch_target() const;

    Pending& pending() { return pending_; }

  private:
    Settings settings_;
    Hooks hooks_;
    Pending pending_;
    mutable std::mutex relaunch_mutex_;
    std::optional<std::filesystem::path> relaunch_;
};

// Registers `check_update`, `download_update`, `install_update`,
// `install_store_update`, `download_store_update` and `microsoft_store_update`.
void register_commands(ipc::Registry& registry, Updater& updater);

}  // namespace updater
