// The window shell: window "main" with its web view, the asset scheme that
// serves the embedded page, the command endpoint the page bridge posts to, the
// native-to-page road for channels and events, the navigation policy, the
// window and page-load hooks and window close through the quit guard.
//
// Origins. The page is served from kAssetOrigin; commands go to
// ipc://localhost/<command> (percent-encoded), as POST with a JSON or raw
// body. A request is routed only when it carries the bridge's marker header
// (a body the bridge did not prepare is never read: a Blob body crashes
// WebKit's reader); the route then checks, before any command runs, that the
// calling web view is window "main"'s and that the calling page is the asset
// origin. The main frame never leaves the asset origin; web links go to the
// system's browser.
//
// Answers: 200 with application/json (the result) or application/octet-stream
// (raw bytes, streamed from the buffer without copying); an error has a
// status of 400 or more and the error value as JSON. The header
// x-sorrel-channels tells the bridge how many messages each channel of the
// call was sent before the answer, so the page sees them all first; a large
// raw answer comes as Base64 pieces through page scripts instead, which the
// header x-sorrel-bytes names (page_link.hpp says why).
//
// Large bodies and answers. Where the web extension is loaded (the program
// names its folder to WebKit), window "main"'s page hands a large raw body
// over in shared memory first (bulk_memory.hpp) and its request names it
// with x-sorrel-body; a large raw answer stays in shared memory, named by
// x-sorrel-bulk, for the page to take. The request itself, its headers and
// the access check are the same as on the scheme alone. Without the
// extension everything goes over the scheme.
//
// Giving memory back. A burst of large calls (a print job: a capture per
// page, then one merge of them all) keeps what the next call of the burst
// reuses: body buffers and answer regions here, the body region and answer
// mappings in the web process, and the allocator's free pages in both. Once
// no call has been in flight for kSettleAfter, all of it is given back: a
// burst keeps its speed, and a program left idle after one goes back to
// about what it held before.
//
// Threads: everything on the main thread, except exit() and emit(), which
// may be called from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/app.hpp"
#include "app_menu/menu_bar.hpp"
#include "assets/assets.hpp"
#include "core/gobject.hpp"
#include "shell/answer_road.hpp"
#include "shell/bridge.hpp"
#include "shell/bulk_memory.hpp"
#include "shell/facilities.hpp"
#include "shell/gtk_window.hpp"
#include "shell/page_link.hpp"
#include "startup_window/startup_window.hpp"
#include "window_state/bounds.hpp"

namespace shell {

namespace glib = core::glib;

inline constexpr const char* kAssetScheme = "sorrel";
inline constexpr const char* kAssetOrigin = "sorrel://localhost";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kBridgeMarker = "x-sorrel-bridge";
inline constexpr const char* kLengthHeader = "x-sorrel-length";
inline constexpr const char* kBodyHeader = "x-sorrel-body";
inline constexpr const char* kBulkTakesHeader = "x-sorrel-bulk-takes";
// How long no call is in flight before what the last calls kept is given
// back: longer than the page's pauses within one job (packing a large print
// frame between the captures and the merge) and than a few seconds between
// a person's saves, which still find their memory at hand; short beside the
// time a program stays open.
inline constexpr std::chrono::seconds kSettleAfter{5};
// The web extension's file, in the extensions folder.
inline constexpr const char* kWebExtensionFile = "libsorrel-web-extension.so";

// Labels the shell reads to tell who calls: the web view's own label and its
// window's. Views and windows without labels are nobody's and are refused.
void set_labels(WebKitWebView* view, const char* window_label, const char* webview_label);

// The web extension's folder beside the running program: a fixed path
// relative to the program's own folder, installed or in the build tree.
std::filesystem::path web_extensions_dir_of_program();

struct ShellOptions {
    // What the asset scheme serves.
    const assets::Set* assets = nullptr;
    // Where WebKit keeps the page's storage and its caches.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
    // The folder holding the web extension for large bodies; none: every
    // body goes over the scheme.
    std::filesystem::path web_extensions_dir;
    // Tests only (built with the test seams): WebKit's sandbox on.
    bool sandbox = false;
    // How long the page may take to report ready before the window is shown
    // anyway.
    std::chrono::milliseconds editor_watchdog = startup_window::kEditorWatchdog;
    // Page console lines to standard error (tests read them).
    bool console_to_stderr = false;
    // The application the window belongs to: it ends the event loop on exit,
    // keeps running while the window exists and reports session ends. Tests
    // run without one and give `end_loop` instead.
    GtkApplication* application = nullptr;
    // Ends the event loop; given the exit code. Main thread.
    std::function<void(int code)> end_loop;
};

class WebShell final : public app::Shell {
  public:
    // Requests go to App::route unless a router is given (tests route some
    // names to commands of their own).
    using Router = std::function<void(ipc::Request)>;

    explicit WebShell(ShellOptions options);
    ~WebShell() override;
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // Creates window "main" (hidden) and its web view and starts loading the
    // page. Main thread, once, with GTK initialised.
    void attach(app::App& app, Router router = nullptr);

    // The set-up step, once the window exists: the documents named on the
    // command line (made absolute, opened::absolute), the bounds restored,
    // and the watchdog that shows the window if the page never says it is
    // ready.
    void setup(std::span<const std::filesystem::path> documents);

    // Documents named on a later start's command line (made absolute against
    // the folder that start was given in).
    void open_documents(std::span<const std::filesystem::path> documents);
    // Documents the desktop hands over later as URLs.
    void open_urls(std::span<const std::string> urls);

    // An ordinary request to quit (the window's close button, the Quit item,
    // SIGTERM or SIGINT): the close guard decides whether the page is asked
    // first. Main thread.
    void request_quit();

    // The event loop is ending: the bounds and the window state are saved.
    void shutdown();

    // app::Shell
    bool emit(std::string_view event, const ipc::Json& payload) override;
    void exit(int code) override;
    void settle_session_end(bool quit) override;
    void editor_ready() override;
    void hide_windows() override;
    app_menu::Bar* menu_bar() override { return menu_.get(); }
    std::optional<bool> window_focused(std::string_view label) override;
    void register_commands(ipc::Registry& shell_commands, const config::Context& context) override;

    int exit_code() const { return exit_code_.load(); }
    GtkWindow* window() const;
    WebKitWebView* view() const { return view_; }
    WebKitWebContext* web_context() const { return web_context_.get(); }
    startup_window::StartupWindow& startup() { return startup_; }
    // What waits in shared memory for the page or for requests.
    const bulk::BulkTable& bulk_table() const { return *bulk_; }
    // The buffers bodies from shared memory are copied into.
    const core::BufferPool& body_buffers() const { return *bodies_; }

  private:
    struct Call;
    struct Quiet;
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_query_end(GtkApplication* application, gpointer self);
    static void on_cancel_end_session(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar*, GVariant*, gpointer self);
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
    void bulk_message(WebKitUserMessage* message);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer self);
    void release_session_hold();
    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                             GtkSelectionData* data, guint info, guint time, gpointer self);
    static void finish_call(WebKitURISchemeRequest* request, ipc::Answer& answer,
                            const HeaderList& headers, const std::string& name);
    void dropped(gpointer widget, GdkDragContext* context);

    void serve_asset(WebKitURISchemeRequest* request);
    void receive_call(WebKitURISchemeRequest* request);
    static ipc::Headers headers_of(WebKitURISchemeRequest* request);
    static ipc::Caller caller_of(WebKitWebView* view, const ipc::Headers& headers);
    // Sets the call's channels and answer memory from what `view`'s page
    // has, and answers the way its answer goes back.
    AnswerRoad road_for(WebKitWebView* view, ipc::Request& message,
                        std::shared_ptr<const std::vector<std::uint32_t>> channels);
    // Checks the request and takes its body: from shared memory, or read
    // from the scheme in slices (read_body); then dispatches it.
    void take_body(std::shared_ptr<Call> call, WebKitWebView* view);
    void read_body(std::shared_ptr<Call> call);
    void dispatch(std::shared_ptr<Call> call);
    void window_changed();
    startup_window::Target target();
    // Gives back what the calls before a quiet moment kept (see the header).
    void settle();

    ShellOptions options_;
    app::App* app_ = nullptr;
    Router router_;
    glib::Ref<WebKitWebContext> web_context_;
    WebKitWebView* view_ = nullptr;  // owned by the window
    std::unique_ptr<GtkMainWindow> window_;
    std::unique_ptr<app_menu::GtkBar> menu_;
    std::shared_ptr<PageQueue> page_;
    // Large bodies and answers of the current page load in shared memory.
    std::shared_ptr<bulk::BulkTable> bulk_ = std::make_shared<bulk::BulkTable>();
    std::shared_ptr<core::BufferPool> bodies_ = core::BufferPool::create();
    std::shared_ptr<bulk::AnswerRegions> answer_regions_ =
        std::make_shared<bulk::AnswerRegions>(bulk_, kBulkAnswerBytes);
    guint bulk_sweep_ = 0;
    // The current page load has the extension's road (it said hello).
    bool bulk_page_ = false;
    // The web extension has mapped shared memory since the last quiet moment.
    bool page_mapped_ = false;
    // The calls in flight and the quiet moment after them; its weak
    // references go with each call's answer.
    std::shared_ptr<Quiet> quiet_;
    EventHub events_{"main"};
    startup_window::StartupWindow startup_;
    window_state::NormalBounds normal_;
    window_state::Facility facility_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> exiting_{false};
    gboolean system_prefers_dark_ = FALSE;
    gulong drop_hook_ = 0;
    guint session_inhibit_ = 0;  // held while the page decides on a session end
    guint cancel_end_subscription_ = 0;
    GDBusConnection* session_bus_ = nullptr;  // owned by the application
    // When the page's process last ended on its own, to stop reloading a page
    // that cannot stay up.
    std::vector<std::chrono::steady_clock::time_point> page_crashes_;
    // The files of the drag over the web view, fetched while it moves.
    GdkDragContext* drag_context_ = nullptr;
    std::vector<std::filesystem::path> drag_paths_;
};

}  // namespace shell
