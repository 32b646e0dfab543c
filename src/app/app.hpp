// The program's composition root: the application context, the runtime pools,
// the command registries and the route every page request takes (access check,
// then the shell's own facilities or the program's dispatcher). Both the window
// program and the headless driver build one App; only their Shell differs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "account/checks.hpp"
#include "app_menu/menus.hpp"
#include "bug_report/bug_report.hpp"
#include "cloud_queue/locks.hpp"
#include "config/context.hpp"
#include "connections/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "file_io/grants.hpp"
#include "google_sign_in/google_sign_in.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/request.hpp"
#include "mcp/registry.hpp"
#include "media/media.hpp"
#include "ocr/jobs.hpp"
#include "opened/opened.hpp"
#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "print/print.hpp"
#include "quit/quit.hpp"
#include "recovery/drafts.hpp"
#include "updater/updater.hpp"

namespace app {

// What the program needs of the shell it runs in: a window shell, or the
// headless driver.
class Shell : public ipc::EventSink {
  public:
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    // Replies to a held session end (main thread). Without a session: nothing.
    virtual void settle_session_end(bool /*quit*/) {}
    // The page reported that the editor is ready (main thread).
    virtual void editor_ready() {}
    // Hides every web-view window (an update is installed while quitting).
    virtual void hide_windows() {}
    // The native menu bar the menu commands act on; none without a window.
    virtual app_menu::Bar* menu_bar() { return nullptr; }
    // Whether window `label` has the keyboard focus; nothing when there is
    // no such window (main thread).
    virtual std::optional<bool> window_focused(std::string_view /*label*/) { return std::nullopt; }
    // Registers the shell's own commands ("plugin:<facility>|<command>") of
    // the facilities it serves. Called once, from the App's constructor.
    virtual void register_commands(ipc::Registry& /*shell_commands*/,
                                   const config::Context& /*context*/) {}
};

struct Options {
    // The application data folder; created 0700 on first use.
    std::filesystem::path data_dir;
    // The file dialogs and panels: GTK in the window program, scripted in the
    // headless driver. Absent: every dialog answers "nothing chosen".
    std::shared_ptr<platform::Dialogs> dialogs;
    // What opens links and browser pages: the desktop's opener unless
    // another is given (the driver's recording stand-in).
    std::shared_ptr<platform::Opener> opener;
    // The system credential store (libsecret) unless another is given.
    std::shared_ptr<platform::CredentialStore> credentials;
    // The application cache folder (the model catalogue's); the user cache
    // folder followed by the identifier when empty.
    std::filesystem::path cache_dir;
    // The print panel and page capture; none in the headless driver.
    std::shared_ptr<print::Desktop> print;
    // The system clipboard: GTK's in the window program; a clipboard in
    // memory unless another is given.
    std::shared_ptr<platform::Clipboard> clipboard;
    // The desktop's notification service unless another is given.
    std::shared_ptr<platform::Notifier> notifier;
#if defined(SORREL_TEST_SEAMS)
    // Test builds only: the AI providers' and their services' addresses.
    std::optional<connections::Settings> connections;
    // Test builds only: another backend address and one more trusted CA.
    std::optional<account::Endpoint> backend;
    // Test builds only: Google sign-in's client and endpoints in place of
    // the build's.
    std::optional<google_sign_in::Settings> google;
    // Test builds only: where object-storage transfers go instead.
    std::optional<account::StorageRoute> storage;
    // Test builds only: the model service, its CA and the recognition limits.
    std::optional<ocr::Settings> ocr;
    // Test builds only: another update server.
    std::optional<updater::TestServer> update;
    // Test builds only: where crash reports go instead.
    std::optional<std::string> crash_report_dsn;
    // Test builds only: a crash to cause right after start-up
    // (bug_report::Settings::crash_on_start).
    std::string crash_on_start;
#endif
};

// Test builds: fills the test settings of `options` from the SORREL_TEST_*
// environment variables. The window program and the headless driver call it
// once, at their start; nothing below them reads a test setting from the
// environment. Other builds: does nothing.
void read_test_environment(Options& options);

class App final : private quit::Host {
  public:
    App(config::Context context, Shell& shell, Options options);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Success, or why the program must not start: a command name was
    // registered twice (the page would reach one of them only).
    const core::Status& registration() const { return registration_; }

    // Routes one page request and arranges its one answer. Main thread.
    void route(ipc::Request request);

    const config::Context& context() const { return context_; }
    const std::filesystem::path& data_dir() const { return options_.data_dir; }
    Shell& shell() { return shell_; }
    quit::Protocol& quit() { return quit_; }
    core::TaskPool& tasks() { return tasks_; }
    core::TaskPool& blocking() { return blocking_; }
    // The crash reporter's settings, and the reporter the shell starts with
    // them during set-up.
    const bug_report::Settings& crash_reports() const { return crash_reports_; }
    bug_report::Reporter& crash_reporter() { return crash_reporter_; }
    // Shared states, alive as long as the App. The window shell hands drops
    // to file_io::remember_drop with these two.
    file_io::GrantedPaths& grants() { return grants_; }
    file_io::FileSelections& selections() { return selections_; }
    opened::OpenedFiles& opened() { return opened_; }
    // Opens links and browser pages (links::open), from the blocking pool.
    platform::Opener& opener() { return *options_.opener; }
    account::Module& account() { return *account_; }
    // The clipboard the commands use; the shell's clipboard facility too.
    platform::Clipboard& clipboard() { return *options_.clipboard; }
    // The crash-recovery drafts of this process; the window shell calls its
    // page-load hook.
    recovery::Drafts& drafts() { return drafts_; }
    // The text-recognition jobs; a page load cancels them.
    ocr::Module& ocr() { return *ocr_; }
    // The updater; the program relaunches what it installed once the App
    // has gone.
    updater::Updater& updater() { return *updater_; }

  private:
    // quit::Host
    void emit_close_request() override;
    void delete_written_drafts() override;
    void install_update_on_quit() override;
    void settle_session_end(bool quit) override;
    void exit(int code) override;
    void post_to_main(std::function<void()> work) override;
    void spawn(std::function<void(std::stop_token)> work) override;

    config::Context context_;
    Shell& shell_;
    Options options_;
    // The stores' write lines, shared by every module that writes one.
    std::shared_ptr<file_io::OrderedWriters> writers_ = std::make_shared<file_io::OrderedWriters>();
    file_io::GrantedPaths grants_;
    file_io::FileSelections selections_;
    opened::OpenedFiles opened_;
    recovery::Drafts drafts_;
    media::State media_;
    app_menu::DeviceImport device_import_;
    cloud_queue::Locks queue_locks_;
    ipc::Registry commands_;
    ipc::Registry shell_commands_;
    core::Status registration_;
    quit::Protocol quit_;
    bug_report::Settings crash_reports_;
    // Before the updater and the pools: both report through it.
    bug_report::Reporter crash_reporter_;
    std::unique_ptr<updater::Updater> updater_;
    std::unique_ptr<ocr::Module> ocr_;
    std::unique_ptr<account::Module> account_;
    std::unique_ptr<mcp::Module> mcp_;
    std::unique_ptr<connections::Module> connections_;
    // Declared last: destroyed first, so no task outlives what it uses.
    core::TaskPool blocking_;
    core::TaskPool tasks_;
    ipc::Dispatcher dispatcher_;
    ipc::Dispatcher shell_dispatcher_;
};

// Registers `os_user_name`, `windows_scrollbars_auto_hide` and `main_window_ready`.
void register_system_commands(ipc::Registry& registry, Shell& shell);

// The current user's short account name.
std::string os_user_name();

}  // namespace app
