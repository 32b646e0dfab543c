// The window shell in this process, on a desktop of its own (Xvfb and a
// private session bus): window "main" with its real web view and page,
// routed through the real App, with commands of the caller's own beside the
// program's. Those are granted to window "main" like the program's and pass
// the same access check. For tests and benchmarks that drive the page.
//
// Threads: the calling thread becomes the main thread and runs the GLib main
// loop in run_until and eval.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "assets/assets.hpp"
#include "shell/web_shell.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop.hpp"

namespace window_testing {

class ShellHarness {
  public:
    struct Options {
        const assets::Set* assets = nullptr;
        std::chrono::milliseconds watchdog = std::chrono::seconds(30);
        // Adds the caller's own commands.
        std::function<void(ipc::Registry&)> commands;
        // Sees every request before it is routed (and may wrap its responder).
        std::function<void(ipc::Request&)> observe;
        // The program's web extension for large bodies (off: none at all),
        // and WebKit's sandbox.
        bool web_extension = true;
        bool sandbox = false;
    };

    ShellHarness();
    ~ShellHarness();
    ShellHarness(const ShellHarness&) = delete;
    ShellHarness& operator=(const ShellHarness&) = delete;

    // Opens window "main" (hidden, as the program does) and waits for its
    // page to load. False when it did not.
    bool start(Options options);

    // Turns the main loop until `done` holds; false when `timeout` passes.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Runs `js` as the body of an async function in `view`'s page (the main
    // view when null); its value.
    std::expected<core::Json, std::string> eval(const std::string& js,
                                                WebKitWebView* view = nullptr);

    // A web view of the caller's own on the shell's web context, labelled as
    // given, showing `url` once loaded.
    WebKitWebView* web_view(const char* window_label, const char* webview_label,
                            const std::string& url);

    shell::WebShell& shell() { return *shell_; }
    app::App& app() { return *app_; }
    const std::filesystem::path& home() const { return home_.path(); }

  private:
    void route(ipc::Request request);

    testing_support::TempDir home_;
    XServer x_;
    SessionBus bus_;
    Options options_;
    std::optional<shell::WebShell> shell_;
    std::optional<app::App> app_;
    ipc::Registry commands_;
    std::optional<ipc::Dispatcher> dispatcher_;
    config::access::Tables tables_;
};

}  // namespace window_testing
