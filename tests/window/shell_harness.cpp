/*
 * Hosts a working window shell inside the calling process and turns the GLib loop for it.
 * Construction points the process at a private display, bus and home; start then builds the shell,
 * the App over it and a dispatcher for the caller's commands. Requests from the page come to
 * route, which checks and dispatches the caller's commands here and passes the rest to the App.
 * eval and web_view wait through run_until and need a successful start first, because they use the
 * shell it creates.
 */
#include "window/shell_harness.hpp"

#include <cstdlib>

#include "config/access.hpp"
#include "core/gobject.hpp"
#include "core/main_thread.hpp"
#include "shell/test_control.hpp"

namespace window_testing {

using namespace std::chrono_literals;

// home_, x_ and bus_ are constructed before this body runs. The variables must be set before start
// initialises GTK, and they hold for the whole process.
ShellHarness::ShellHarness() {
    const auto& home = home_.path();
    // The shell reads its desktop from the environment, as the program does.
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    core::main_thread::bind_current();
}

ShellHarness::~ShellHarness() {
    // The App's tasks (the watchdog among them) are stopped and joined
    // before the shell they answer through goes.
    dispatcher_.reset();
    app_.reset();
    // start can fail before there is a shell, hence both checks. The window is destroyed while its
    // shell still exists.
    if (shell_ && shell_->window()) gtk_widget_destroy(GTK_WIDGET(shell_->window()));
    shell_.reset();
}

bool ShellHarness::start(Options options) {
    // Kept as a member because route looks at observe on each request, also after start has
    // returned.
    options_ = std::move(options);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    auto context = run::inner();
    if (!context) return false;
    for (auto& window : context->windows)
        if (window.label == "main") window.visible = false;
    shell_.emplace(shell::ShellOptions{
        .assets = options_.assets,
        .web_data_dir = home() / "web-data",
        .web_cache_dir = home() / "web-cache",
        .web_extensions_dir = options_.web_extension ? shell::web_extensions_dir_of_program()
                                                     : std::filesystem::path(),
        .sandbox = options_.sandbox,
        .editor_watchdog = options_.watchdog,
        .console_to_stderr = true,
        .end_loop = [](int) {},
    });
    app_.emplace(std::move(*context), *shell_, app::Options{home() / "data" / "app"});
    if (!app_->registration()) return false;
    // Must precede the loop over names below: a command registered later would get no grant in
    // tables_.
    if (options_.commands) options_.commands(commands_);
    tables_ = app_->context().access;
    const config::access::Entry main_only{
        .local = true, .remote_pattern = {}, .windows = {"main"}, .webviews = {}};
    // Assignment replaces an entry of the same name, in keeping with route, where a caller's
    // command hides the program's.
    for (const auto& name : commands_.names()) tables_.allowed[name] = {main_only};
    dispatcher_.emplace(commands_, app_->tasks());
    shell_->attach(*app_, [this](ipc::Request r) { route(std::move(r)); });
    shell_->setup({});
    return run_until([&] { return !webkit_web_view_is_loading(shell_->view()); });
}

void ShellHarness::route(ipc::Request r) {
    if (options_.observe) options_.observe(r);
    if (!commands_.find(r.name)) return app_->route(std::move(r));
    config::access::Call call{r.name, r.caller.window, r.caller.webview, r.caller.local_origin,
                              r.caller.url};
    if (!config::access::allowed(tables_, call))
        return r.responder.answer(ipc::Answer::message(ipc::not_allowed_text(r.name)));
    dispatcher_->invoke(r);
}

bool ShellHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The loop blocks for events as the program's does; a tick wakes it now
    // and then to look at the condition and the clock.
    guint tick = g_timeout_add(
        5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool met = true;
    while (!done()) {
        // Looked at after done, so a condition met late still counts as met. With a 100 ms timeout
        // the 5 ms tick allows about 20 looks; a slow event handler can overrun the limit.
        if (std::chrono::steady_clock::now() > deadline) {
            met = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // Reached on both outcomes, which is why the loop breaks instead of returning: a tick left
    // behind would go on waking the main loop.
    g_source_remove(tick);
    return met;
}

std::expected<core::Json, std::string> ShellHarness::eval(const std::string& js,
                                                          WebKitWebView* view) {
    struct Result {
        bool done = false;
        std::expected<core::Json, std::string> value = std::unexpected("no answer");
    } result;
    const std::string body = shell::page_call_body(js);
    webkit_web_view_call_async_javascript_function(
        view ? view : shell_->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // Called from the loop that run_until turns, on the same thread, so done needs no
            // lock. A C callback can capture nothing and gets the result through data.
            auto* r = static_cast<Result*>(data);
            core::glib::Error error;
            auto value = core::glib::Ref<JSCValue>::adopt(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res,
                                                                      error.out()));
            if (!value)
                r->value = std::unexpected(error.message());
            else
                r->value = shell::page_call_value(value.get());
            r->done = true;
        },
        &result);
    if (!run_until([&] { return result.done; }, 300s)) return std::unexpected("timed out");
    return result.value;
}

WebKitWebView* ShellHarness::web_view(const char* window_label, const char* webview_label,
                                      const std::string& url) {
    GtkWidget* win = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->web_context(), nullptr));
    // The window takes over the new view's floating reference, so the pointer returned to the
    // caller is borrowed.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);
    shell::set_labels(view, window_label, webview_label);
    webkit_web_view_load_uri(view, url.c_str());
    // The address is compared too, since just after load_uri the view may not count as loading
    // yet. It must match to the letter: WebKit adds the slash after a bare host, so a url given
    // without it would wait out the 60 seconds.
    run_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri && std::string(uri) == url;
    });
    return view;
}

}  // namespace window_testing
