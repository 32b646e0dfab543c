#include "shell/web_shell.hpp"

#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "bug_report/client.hpp"
#include "config/default_icon.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/main_thread.hpp"
#include "file_io/grants.hpp"
#include "media/media.hpp"
#include "ocr/jobs.hpp"
#include "opened/open.hpp"
#include "shell_facilities/gtk_facilities.hpp"
#include "shell_facilities/path.hpp"
#include "updater/on_quit.hpp"

namespace shell {
namespace {

// Every window of the program shows the icon carried inside it, whether or
// not an icon theme holds the installed one.
void set_default_icon() {
    auto pixels = config::default_icon();
    auto icon = glib::Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kDefaultIconSize,
        config::kDefaultIconSize, config::kDefaultIconSize * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
}

constexpr const char* kWindowLabelKey = "sorrel-window-label";
constexpr const char* kWebviewLabelKey = "sorrel-webview-label";
// Bodies are read in slices, giving the main loop a turn between them, so a
// large upload does not freeze the window.
constexpr gsize kFirstBodySlice = 64u << 10;
constexpr gsize kBodySlice = 8u << 20;
constexpr std::size_t kLargestAnnouncedBody = 1u << 30;
// Bodies waiting in shared memory for their requests, at most.
constexpr std::size_t kWaitingBodies = 16;

// The host of "<scheme>://<host>/...".
std::string_view uri_host(std::string_view uri) {
    auto start = uri.find("://");
    if (start == std::string_view::npos) return {};
    uri.remove_prefix(start + 3);
    return uri.substr(0, uri.find_first_of("/?#"));
}

bool on_asset_origin(std::string_view uri) {
    std::string origin = kAssetOrigin;
    return uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
           uri.starts_with(origin + "#");
}

const char* label_of(gpointer object, const char* key) {
    return object ? static_cast<const char*>(g_object_get_data(G_OBJECT(object), key)) : nullptr;
}

GBytes* bytes_of(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
}

GBytes* bytes_of(core::Bytes bytes) {
    auto* owned = new core::Bytes(std::move(bytes));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<core::Bytes*>(p); },
        owned);
}

// Finishes a scheme request with a status, headers and a body (taken).
void respond(WebKitURISchemeRequest* request, guint status, std::string_view type, GBytes* taken,
             const HeaderList& extra = {}) {
    glib::Bytes body(taken);
    auto stream = glib::Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
    auto response = glib::Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    std::string content_type(type);
    // Both are needed: the header is what fetch() sees, the content type
    // what WebKit uses to navigate.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : extra)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The channel ids a call passes among its arguments.
std::vector<std::uint32_t> channel_ids(const ipc::Payload& payload) {
    std::vector<std::uint32_t> ids;
    const auto* args = std::get_if<core::json_reader::Tree>(&payload);
    if (!args || args->empty()) return ids;
    for (const auto& member : core::json_reader::Node(*args).members()) {
        if (member.value.kind() != core::json_reader::Node::Kind::string) continue;
        std::string_view text = member.value.text();
        if (!text.starts_with(ipc::Channel::kPrefix)) continue;
        text.remove_prefix(ipc::Channel::kPrefix.size());
        std::uint32_t id = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
            ids.push_back(id);
    }
    return ids;
}

// Answers a message of the web extension.
void reply(WebKitUserMessage* message, const char* name, GVariant* params,
           GUnixFDList* fds = nullptr) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new_with_fd_list(name, params, fds));
}

// The answer regions the table keeps, for the web extension's mappings.
GVariant* kept_regions(const bulk::BulkTable& table) {
    const std::vector<std::uint64_t> kept = table.kept_regions();
    return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, kept.data(), kept.size(),
                                     sizeof(std::uint64_t));
}

void refuse(WebKitUserMessage* message, const std::string& why) {
    reply(message, "sorrel-bulk-refused", g_variant_new("(s)", why.c_str()));
}

bool web_link(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://");
}

bool allowed_navigation(std::string_view uri) {
    return on_asset_origin(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

void open_external(const char* uri) {
    // The user's browser, started by GIO without a shell.
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

std::filesystem::path web_extensions_dir_of_program() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path() / SORREL_WEB_EXTENSIONS_RELATIVE).lexically_normal();
}

void set_labels(WebKitWebView* view, const char* window_label, const char* webview_label) {
    g_object_set_data_full(G_OBJECT(view), kWebviewLabelKey, g_strdup(webview_label), g_free);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (top && GTK_IS_WINDOW(top))
        g_object_set_data_full(G_OBJECT(top), kWindowLabelKey, g_strdup(window_label), g_free);
    else
        g_object_set_data_full(G_OBJECT(view), kWindowLabelKey, g_strdup(window_label), g_free);
}

// One command request on its way in.
struct WebShell::Call {
    glib::Ref<WebKitURISchemeRequest> request;
    ipc::Request message;
    bool raw = false;
    std::optional<ipc::SharedBytes> shared;  // a body that came in shared memory
    glib::Ref<GInputStream> body;
    core::Bytes data;  // the body so far, `used` bytes of it
    std::size_t used = 0;
    // Filled once the arguments are parsed; read when the answer is given.
    std::shared_ptr<std::vector<std::uint32_t>> channels =
        std::make_shared<std::vector<std::uint32_t>>();
};

// Main thread only, like the shell.
struct WebShell::Quiet {
    int calls = 0;
    guint timer = 0;
    std::function<void()> settle;

    ~Quiet() { stop(); }
    void begin() {
        ++calls;
        stop();
    }
    void end() {
        if (calls > 0) --calls;
        if (calls == 0) restart();
    }
    // The page still moves shared memory after the calls' answers (it takes
    // them and lets them go): the quiet moment starts after that.
    void touch() {
        if (timer) restart();
    }
    void stop() {
        if (timer) g_source_remove(std::exchange(timer, 0));
    }
    void restart() {
        stop();
        timer = g_timeout_add(
            static_cast<guint>(std::chrono::milliseconds(kSettleAfter).count()),
            [](gpointer self) -> gboolean {
                auto* quiet = static_cast<Quiet*>(self);
                quiet->timer = 0;
                quiet->settle();
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

WebShell::WebShell(ShellOptions options) : options_(std::move(options)) {}

WebShell::~WebShell() {
    if (page_) page_->close();
    if (bulk_sweep_) g_source_remove(bulk_sweep_);
    if (cancel_end_subscription_ && session_bus_)
        g_dbus_connection_signal_unsubscribe(session_bus_, cancel_end_subscription_);
    if (drop_hook_)
        g_signal_remove_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), drop_hook_);
}

GtkWindow* WebShell::window() const {
    return window_ ? window_->gtk() : nullptr;
}

void WebShell::attach(app::App& app, Router router) {
    core::main_thread::assert_current("WebShell::attach");
    app_ = &app;
    router_ = std::move(router);
    const config::WindowConfig* config = app.context().window("main");

    std::string data_dir = options_.web_data_dir.string();
    std::string cache_dir = options_.web_cache_dir.string();
    auto manager = glib::Ref<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    web_context_ = glib::Ref<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* context = web_context_.get();
    // The extension for large bodies, from its folder, with the sandbox on or
    // off; without it every body goes over the scheme.
    if (!options_.web_extensions_dir.empty()) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(options_.web_extensions_dir / kWebExtensionFile, ec)) {
            g_signal_connect(context, "initialize-web-extensions",
                             G_CALLBACK(+[](WebKitWebContext* c, gpointer dir) {
                                 webkit_web_context_set_web_extensions_directory(
                                     c, static_cast<const char*>(dir));
                             }),
                             const_cast<char*>(options_.web_extensions_dir.c_str()));
            webkit_web_context_add_path_to_sandbox(context, options_.web_extensions_dir.c_str(),
                                                   TRUE);
        } else {
            core::log::warn("shell", "the web extension is not in " +
                                         options_.web_extensions_dir.string() +
                                         ": large bodies go over the command scheme");
        }
    }
#ifdef SORREL_TEST_SEAMS
    if (options_.sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
#endif
    webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kAssetScheme, kIpcScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    auto content = glib::Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    std::string pattern = std::string(kAssetOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    glib::Owned<WebKitUserScript, webkit_user_script_unref> bridge(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content.get(), bridge.get());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                options_.console_to_stderr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    set_default_icon();
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), config ? config->title.c_str() : "");
    // The title bar lies over the page and shows no title: a header bar with
    // the window buttons and an empty title.
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
    // A header bar hands its own title to its window: give it the window's, so
    // the window keeps its title (the custom title above still shows none).
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), gtk_window_get_title(GTK_WINDOW(win)));
    gtk_window_set_titlebar(GTK_WINDOW(win), header);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The menu bar lies inside the window, above the page.
    menu_ = std::make_unique<app_menu::GtkBar>(GTK_WINDOW(win),
                                               app_menu::Callbacks{
                                                   .emit_command =
                                                       [this](const std::string& id) {
                                                           emit("app-menu-command", {{"id", id}});
                                                       },
                                                   .quit = [this] { request_quit(); },
                                               });
    gtk_box_pack_start(GTK_BOX(box), menu_->widget(), FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), box);
    if (config && config->min_width)
        gtk_widget_set_size_request(box, static_cast<int>(*config->min_width), -1);
    gtk_widget_show_all(header);
    gtk_widget_show_all(box);
    set_labels(view_, "main", "main");

    window_ = std::make_unique<GtkMainWindow>(GTK_WINDOW(win), "main");
    int title_height = 0;
    gtk_widget_get_preferred_height(header, nullptr, &title_height);
    if (config) window_->place_first(config->width, config->height, title_height);

    if (options_.application) {
        gtk_application_add_window(options_.application, GTK_WINDOW(win));
        g_signal_connect(options_.application, "query-end", G_CALLBACK(on_query_end), this);
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_configure), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
    quiet_ = std::make_shared<Quiet>();
    quiet_->settle = [this] { settle(); };
    // Bodies whose requests never came and answers the page never took go
    // after a while.
    bulk_sweep_ = g_timeout_add_seconds(
        5,
        [](gpointer self) {
            static_cast<WebShell*>(self)->bulk_->expire(bulk::Clock::now());
            return gboolean(G_SOURCE_CONTINUE);
        },
        this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    // The web view handles drops in a handler of its own that ends the
    // emission, so the drop is seen through an emission hook, which runs first.
    drop_hook_ = g_signal_add_emission_hook(
        g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0,
        [](GSignalInvocationHint*, guint n, const GValue* params, gpointer self) -> gboolean {
            if (n >= 2) {
                auto* widget = g_value_get_object(&params[0]);
                auto* context = GDK_DRAG_CONTEXT(g_value_get_object(&params[1]));
                static_cast<WebShell*>(self)->dropped(widget, context);
            }
            return TRUE;
        },
        this, nullptr);

    page_ = PageQueue::create(
        [this](const std::string& script) {
            webkit_web_view_evaluate_javascript(view_, script.data(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        },
        [](std::function<void()> work) { core::main_thread::post(std::move(work)); });

    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 &system_prefers_dark_, nullptr);

    std::string url = std::string(kAssetOrigin) + "/" + (config ? config->url : "index.html");
    webkit_web_view_load_uri(view_, url.c_str());
    if (config && config->visible) (void)window_->show();
}

void WebShell::setup(std::span<const std::filesystem::path> documents) {
    core::main_thread::assert_current("WebShell::setup");
    // Every HTTP and gRPC client of the program relies on the TLS library
    // being set up once, before any of them runs.
    OPENSSL_init_ssl(0, nullptr);
    // Reads the crash-report opt-out marker and starts the reporter.
    app_->crash_reporter().start(app_->crash_reports());

    opened::open(app_->opened(), *this, documents);

    // The menu bar was built with the window; its application submenu takes
    // the product's name, and its items already report to the page.
    menu_->set_app_menu_name(app_->context().identity.product_name);

    // Picture import from a nearby device's camera: a failure to install
    // it is noted and start-up goes on.
    if (auto failure = media::device_import::install())
        core::log::warn("sorrel_lib", "iPhone에서 삽입을 준비하지 못했습니다: " + *failure);

    startup_window::restore(target());
    startup_window::show_if_editor_stalls(target(), app_->tasks(), options_.editor_watchdog);
}

void WebShell::open_documents(std::span<const std::filesystem::path> documents) {
    opened::open(app_->opened(), *this, documents);
}

void WebShell::open_urls(std::span<const std::string> urls) {
    // Sign-in redirects are the only non-file URLs this could carry; the
    // program registers no URL scheme, so none arrive.
    opened::open_urls(app_->opened(), *this, urls, nullptr);
}

void WebShell::shutdown() {
    core::main_thread::assert_current("WebShell::shutdown");
    if (!app_) return;
    bool ready = startup_.geometry_ready();
    window_state::persist(window_.get(), ready, normal_, app_->data_dir());
    if (window_ && ready) facility_.observe(*window_);
    if (auto saved = facility_.save(app_->data_dir()); !saved)
        core::log::warn("window_state", "창 상태를 저장하지 못했습니다: " + saved.error().message);
}

startup_window::Target WebShell::target() {
    return startup_window::Target{startup_,
                                  *window_,
                                  normal_,
                                  facility_,
                                  app_->data_dir(),
                                  [](std::function<void()> work) { core::main_thread::post(std::move(work)); }};
}

bool WebShell::emit(std::string_view event, const ipc::Json& payload) {
    return events_.emit(event, payload);
}

void WebShell::exit(int code) {
    if (exit_requested_.exchange(true)) return;
    exit_code_ = code;
    core::main_thread::post([this] {
        exiting_ = true;
        if (options_.end_loop)
            options_.end_loop(exit_code_.load());
        else if (options_.application)
            g_application_quit(G_APPLICATION(options_.application));
    });
}

void WebShell::on_query_end(GtkApplication* application, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    switch (shell->app_->quit().should_terminate(quit::Reason::session_end)) {
        case quit::Reply::now:
            shell->exit(0);
            break;
        case quit::Reply::later:
            // Linux can delay a log-out or shut-down, not refuse it: the
            // inhibitor holds it while the page decides.
            if (!shell->session_inhibit_)
                shell->session_inhibit_ = gtk_application_inhibit(
                    application, shell->window(), GTK_APPLICATION_INHIBIT_LOGOUT,
                    "저장하지 않은 작업이 있어 편집기가 종료를 확인하고 있습니다");
            // The session manager says when the user has called the session
            // end off; until then a hold the page kept stays.
            if (!shell->cancel_end_subscription_) {
                shell->session_bus_ = g_application_get_dbus_connection(G_APPLICATION(application));
                if (shell->session_bus_)
                    shell->cancel_end_subscription_ = g_dbus_connection_signal_subscribe(
                        shell->session_bus_, "org.gnome.SessionManager",
                        "org.gnome.SessionManager.ClientPrivate", "CancelEndSession", nullptr,
                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_cancel_end_session, shell, nullptr);
            }
            break;
        case quit::Reply::cancel:
            break;
    }
}

void WebShell::on_cancel_end_session(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant*, gpointer self) {
    static_cast<WebShell*>(self)->release_session_hold();
}

void WebShell::settle_session_end(bool quit) {
    core::main_thread::assert_current("WebShell::settle_session_end");
    // Yes: quit_app ends the program right after, and the hold goes first.
    // No (or no answer): the hold stays. Releasing it would let the session
    // manager go on with the log-out and end the program with the page's work
    // unsaved; held, the session manager shows that the editor is busy and
    // the user can call the log-out off, which releases it.
    if (quit) release_session_hold();
}

void WebShell::release_session_hold() {
    core::main_thread::assert_current("WebShell::release_session_hold");
    if (session_inhibit_ && options_.application)
        gtk_application_uninhibit(options_.application, session_inhibit_);
    session_inhibit_ = 0;
}

void WebShell::on_web_process_terminated(WebKitWebView* view,
                                         WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    // What the page had in shared memory is of no use to anyone now.
    shell->bulk_->clear();
    shell->bulk_page_ = false;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->exiting_) return;
    // The page is gone, and with it whatever it would have asked before
    // quitting: the guard it set must not keep the window from closing.
    shell->app_->quit().reset_guard();
    core::log::error("shell", reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                  ? "편집기 페이지가 메모리 한도를 넘어 종료되었습니다"
                                  : "편집기 페이지가 비정상 종료되었습니다");
    // The editor comes back, unless it keeps failing: three ends within a
    // minute leave the window empty (and closable).
    auto now = std::chrono::steady_clock::now();
    std::erase_if(shell->page_crashes_,
                  [&](auto at) { return now - at > std::chrono::minutes(1); });
    shell->page_crashes_.push_back(now);
    if (shell->page_crashes_.size() <= 3) webkit_web_view_reload(view);
}

void WebShell::hide_windows() {
    // An update installed while quitting runs right after this on the same
    // thread: on the main thread the window goes now, not after the install.
    auto hide = [this] {
        if (window_) gtk_widget_hide(GTK_WIDGET(window_->gtk()));
    };
    if (core::main_thread::is_current()) {
        hide();
        gdk_display_flush(gdk_display_get_default());
    } else {
        core::main_thread::post(hide);
    }
}

std::optional<bool> WebShell::window_focused(std::string_view label) {
    core::main_thread::assert_current("WebShell::window_focused");
    GtkWindow* shown = window();
    if (label != "main" || !shown) return std::nullopt;
    return gtk_window_is_active(shown) != 0;
}

void WebShell::editor_ready() {
    if (window_) startup_window::signal(target(), startup_window::Milestone::editor);
}

void WebShell::request_quit() {
    core::main_thread::assert_current("WebShell::request_quit");
    if (app_ && app_->quit().should_terminate(quit::Reason::ordinary) == quit::Reply::now) exit(0);
}

void WebShell::register_commands(ipc::Registry& shell_commands, const config::Context& context) {
    register_event_facility(shell_commands, events_);
    // The window exists only after attach(): the facilities ask for it at
    // each call.
    const shell_facilities::WindowHandles handles{
        .window = [this] { return window(); },
        .view = [this] { return view_; },
        .label = "main",
        .product_name = context.identity.product_name,
        .clipboard = [this]() -> platform::Clipboard* {
            return app_ ? &app_->clipboard() : nullptr;
        },
    };
    shell_facilities::register_window_facility(shell_commands, handles);
    shell_facilities::register_webview_facility(shell_commands, handles);
    shell_facilities::register_clipboard_facility(shell_commands, handles);
    shell_facilities::register_dialog_facility(shell_commands, handles);
    shell_facilities::register_path_facility(shell_commands, context.identity.identifier);
    register_app_facility(shell_commands, context, [this](std::optional<bool> dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     dark.value_or(system_prefers_dark_), nullptr);
    });
}

void WebShell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    // Nothing thrown may unwind into WebKit.
    try {
        static_cast<WebShell*>(self)->serve_asset(request);
    } catch (const std::exception& e) {
        glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }
}

void WebShell::serve_asset(WebKitURISchemeRequest* request) {
    auto fail = [request](const char* why) {
        glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why));
        webkit_uri_scheme_request_finish_error(request, error.get());
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!options_.assets || uri_host(uri ? uri : "") != "localhost") return fail("no such asset");
    std::string path = core::percent_decode(webkit_uri_scheme_request_get_path(request));
    const assets::Entry* entry = assets::resolve(*options_.assets, path);
    if (!entry) return fail("no such asset");
    auto bytes = assets::decompress(*entry);
    if (!bytes) return fail("the asset does not decompress");
    std::string type(assets::mime_type(entry->key));
    if (type.starts_with("text/")) type += "; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    if (assets::is_page(entry->key))
        headers.emplace_back("Content-Security-Policy",
                             assets::page_policy(app_->context(), *options_.assets, entry->key));
    respond(request, 200, type, bytes_of(std::move(*bytes)), headers);
}

void WebShell::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    // Nothing thrown may unwind into WebKit; a call that got as far as its
    // responder is answered by it when it goes.
    try {
        static_cast<WebShell*>(self)->receive_call(request);
    } catch (const std::exception& e) {
        core::log::error("sorrel_lib", std::string("a page request failed: ") + e.what());
    }
}

void WebShell::receive_call(WebKitURISchemeRequest* request) {
    auto call = std::make_shared<Call>();
    call->request = glib::Ref<WebKitURISchemeRequest>::share(request);
    ipc::Request& message = call->message;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    message.headers = headers_of(request);
    message.caller = caller_of(view, message.headers);
    message.name = core::percent_decode(webkit_uri_scheme_request_get_path(request));
    if (message.name.starts_with('/')) message.name.erase(0, 1);

    glib::Ref<WebKitURISchemeRequest> pending = call->request;
    message.responder = ipc::Responder([pending, road = road_for(view, message, call->channels),
                                        name = message.name,
                                        quiet = std::weak_ptr<Quiet>(quiet_)](ipc::Answer answer) {
        auto headers = road.send(answer);
        auto boxed = std::make_shared<ipc::Answer>(std::move(answer));
        core::main_thread::post([pending, boxed, headers = std::move(headers), name, quiet] {
            finish_call(pending.get(), *boxed, headers, name);
            if (auto calls = quiet.lock()) calls->end();
        });
    });
    // Answered once, whatever happens to the call from here on.
    quiet_->begin();
    take_body(std::move(call), view);
}

ipc::Headers WebShell::headers_of(WebKitURISchemeRequest* request) {
    ipc::Headers out;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<ipc::Headers*>(out)->add(name, value);
            },
            &out);
    }
    return out;
}

ipc::Caller WebShell::caller_of(WebKitWebView* view, const ipc::Headers& headers) {
    ipc::Caller caller;
    const char* webview_label = label_of(view, kWebviewLabelKey);
    const char* window_label = label_of(view, kWindowLabelKey);
    if (!window_label && view)
        window_label = label_of(gtk_widget_get_toplevel(GTK_WIDGET(view)), kWindowLabelKey);
    caller.webview = webview_label ? webview_label : "";
    caller.window = window_label ? window_label : "";
    // Local: the request comes from a page of the asset origin, and the view
    // shows such a page. The Origin header is the calling frame's and cannot
    // be set by the page's scripts.
    std::string origin(headers.get("Origin").value_or(""));
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    caller.local_origin = origin == kAssetOrigin && page && on_asset_origin(page);
    if (!caller.local_origin) caller.url = origin.empty() && page ? page : origin;
    return caller;
}

AnswerRoad WebShell::road_for(WebKitWebView* view, ipc::Request& message,
                              std::shared_ptr<const std::vector<std::uint32_t>> channels) {
    // Only window "main"'s own view has channels and the shared road.
    if (view == view_ && page_) message.channels = page_->current();
    std::shared_ptr<PageLink> link = message.channels ? page_->current() : nullptr;
    // The page can take a large answer out of shared memory; large raw
    // answers are then built right in that memory.
    const bool takes = view == view_ && bulk_page_ && message.headers.get(kBulkTakesHeader) == "1";
    if (takes) message.answer_memory = answer_regions_;
    return AnswerRoad(std::move(link), takes ? bulk_ : nullptr, takes ? answer_regions_ : nullptr,
                      std::move(channels));
}

void WebShell::take_body(std::shared_ptr<Call> call, WebKitWebView* view) {
    ipc::Request& message = call->message;
    WebKitURISchemeRequest* request = call->request.get();
    // A body sent ahead for this request comes off the table now, so that it
    // goes with the request whatever the answer (a refusal here included).
    const auto token = message.headers.get(kBodyHeader);
    std::optional<ipc::SharedBytes> shared;
    if (token && view == view_) shared = bulk_->claim_body(*token, message.name);

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) {
        message.responder.answer(ipc::Answer::message("commands are sent with POST"));
        return;
    }
    // Only the bridge's requests have their body read (see the header).
    if (message.headers.get(kBridgeMarker) != "1") {
        message.responder.answer(
            ipc::Answer::message("the request did not come through the page bridge"));
        return;
    }
    std::string_view type = message.headers.get("Content-Type").value_or("");
    call->raw = type.starts_with("application/octet-stream");
    // The body came ahead in shared memory, for this command and this view;
    // the scheme carries none.
    if (token) {
        call->shared = std::move(shared);
        if (!call->shared) {
            message.responder.answer(ipc::Answer::message(bulk::kBodyMissingText));
            return;
        }
        call->raw = true;
        dispatch(std::move(call));
        return;
    }
    call->body = glib::Ref<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    // The length the bridge announces is only a hint for the buffer (the
    // body is read to its end whatever it says), and a large claim is not
    // believed.
    if (auto length = message.headers.get(kLengthHeader)) {
        std::size_t announced = 0;
        auto [end, ec] =
            std::from_chars(length->data(), length->data() + length->size(), announced);
        // One byte more than announced, so a body that is longer still shows.
        if (ec == std::errc() && end == length->data() + length->size() &&
            announced <= kLargestAnnouncedBody)
            call->data.reserve(announced + 1);
    }
    read_body(std::move(call));
}

void WebShell::read_body(std::shared_ptr<Call> call) {
    if (call->body) {
        gsize want = call->used == 0 ? kFirstBodySlice : kBodySlice;
        // Reads stay inside the buffer reserved for the announced length, so
        // it never moves; without one (or past it) the buffer doubles.
        if (call->data.capacity() > call->used)
            want = std::min<gsize>(want, call->data.capacity() - call->used);
        std::size_t need = call->used + want;
        if (call->data.size() < need) {
            try {
                call->data.resize(need <= call->data.capacity()
                                      ? call->data.capacity()
                                      : std::max(need, 2 * call->data.size()));
            } catch (const std::bad_alloc&) {
                call->message.responder.answer(
                    ipc::Answer::message("the request is too large to be taken into memory"));
                return;
            }
        }
        gsize read = 0;
        glib::Error error;
        gboolean ok = g_input_stream_read_all(call->body.get(), call->data.data() + call->used,
                                              want, &read, nullptr, error.out());
        if (!ok) {
            call->message.responder.answer(
                ipc::Answer::message(std::string("cannot read the request: ") + error.message()));
            return;
        }
        call->used += read;
        if (read == want) {
            core::main_thread::post([this, call] { read_body(call); });
            return;
        }
    }
    call->data.resize(call->used);
    dispatch(std::move(call));
}

void WebShell::dispatch(std::shared_ptr<Call> call) {
    ipc::Request& message = call->message;
    core::Bytes body = std::move(call->data);
    if (call->shared) {
        message.payload = std::move(*call->shared);
    } else if (call->raw) {
        message.payload = std::move(body);
    } else if (body.empty()) {
        message.payload = ipc::Json::object();
    } else if (auto refused = ipc::take_argument_text(message, core::as_text(body))) {
        message.responder.answer(ipc::Answer::message(std::move(*refused)));
        return;
    }
    *call->channels = channel_ids(message.payload);
    if (router_)
        router_(std::move(message));
    else
        app_->route(std::move(message));
}

void WebShell::finish_call(WebKitURISchemeRequest* request, ipc::Answer& answer,
                           const HeaderList& extra, const std::string& name) {
    HeaderList headers = {
        {"Access-Control-Allow-Origin", kAssetOrigin},
        {"Access-Control-Expose-Headers",
         std::string(kChannelCountsHeader) + ", " + kBytesHeader + ", " + kBulkAnswerHeader},
    };
    headers.insert(headers.end(), extra.begin(), extra.end());
    switch (answer.kind) {
        case ipc::Answer::Kind::json:
            respond(request, 200, "application/json", bytes_of(core::dump_json(answer.json)),
                    headers);
            return;
        case ipc::Answer::Kind::raw:
            respond(request, 200, "application/octet-stream", bytes_of(std::move(answer.bytes)),
                    headers);
            return;
        case ipc::Answer::Kind::error: {
            // The status tells the kind of failure; the page reads the value.
            guint status = 500;
            const ipc::Json& value = answer.json;
            if (value.is_object() && value.contains("status") &&
                value["status"].is_number_unsigned()) {
                auto s = value["status"].get<std::uint64_t>();
                if (s >= 400 && s <= 599) status = static_cast<guint>(s);
            } else if (value == ipc::not_allowed_text(name)) {
                status = 403;
            } else if (value == ipc::not_found_text(name)) {
                status = 404;
            }
            respond(request, status, "application/json", bytes_of(core::dump_json(value)), headers);
            return;
        }
    }
}

gboolean WebShell::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    const char* name = webkit_user_message_get_name(message);
    if (!name || !std::string_view(name).starts_with("sorrel-bulk-")) return FALSE;
    // Only window "main"'s own view, showing the asset origin, speaks this.
    const char* page = webkit_web_view_get_uri(view);
    if (view != shell->view_ || !page || !on_asset_origin(page)) {
        refuse(message, "not the program's page");
        return TRUE;
    }
    // Nothing thrown may unwind into WebKit.
    try {
        shell->bulk_message(message);
    } catch (const std::exception& e) {
        refuse(message, e.what());
    }
    return TRUE;
}

void WebShell::bulk_message(WebKitUserMessage* message) {
    const std::string_view name = webkit_user_message_get_name(message);
    quiet_->touch();
    // Bodies and answers: the web process maps memory for them and keeps it.
    if (name != "sorrel-bulk-hello") page_mapped_ = true;
    GVariant* params = webkit_user_message_get_parameters(message);
    auto params_are = [params](const char* type) {
        return params && g_variant_is_of_type(params, G_VARIANT_TYPE(type));
    };
    if (name == "sorrel-bulk-hello") {
        bulk_page_ = true;
        reply(message, "sorrel-bulk-hello", nullptr);
    } else if (name == "sorrel-bulk-body" && params_are("(stt)")) {
        const char* command = nullptr;
        bulk::Incoming incoming;
        g_variant_get(params, "(&stt)", &command, &incoming.size, &incoming.length);
        if (GUnixFDList* list = webkit_user_message_get_fd_list(message)) {
            for (int i = 0, n = g_unix_fd_list_get_length(list); i < n; ++i)
                incoming.fds.emplace_back(g_unix_fd_list_get(list, i, nullptr));
        }
        if (bulk_->bodies() >= kWaitingBodies) return refuse(message, "too many bodies waiting");
        auto body = bulk::accept_body(std::move(incoming), bulk::kLargest, *bodies_);
        if (!body) return refuse(message, body.error().message);
        std::string token = bulk_->put_body(command, std::move(*body), bulk::Clock::now());
        reply(message, "sorrel-bulk-token", g_variant_new("(s)", token.c_str()));
    } else if (name == "sorrel-bulk-take" && params_are("(t)")) {
        guint64 id = 0;
        g_variant_get(params, "(t)", &id);
        auto lent = bulk_->lend_answer(id);
        if (!lent) return refuse(message, "no such answer");
        auto fds = glib::Ref<GUnixFDList>::adopt(g_unix_fd_list_new());
        if (g_unix_fd_list_append(fds.get(), lent->region->fd(), nullptr) < 0)
            return refuse(message, "cannot hand the answer over");
        reply(message, "sorrel-bulk-answer",
              g_variant_new("(t@at)", lent->length, kept_regions(*bulk_)), fds.get());
    } else if (name == "sorrel-bulk-release" && params_are("(t)")) {
        guint64 id = 0;
        g_variant_get(params, "(t)", &id);
        bulk_->release_answer(id);
        reply(message, "sorrel-bulk-released", g_variant_new("(@at)", kept_regions(*bulk_)));
    } else {
        refuse(message, "the message is not understood");
    }
}

void WebShell::settle() {
    core::main_thread::assert_current("WebShell::settle");
    std::vector<std::shared_ptr<bulk::Region>> regions = bulk_->take_free();
    // The web process maps what the program let go until it is told; it
    // lets go of its own body region too.
    if (std::exchange(page_mapped_, false) && bulk_page_) {
        webkit_web_view_send_message_to_page(
            view_,
            webkit_user_message_new("sorrel-bulk-settle",
                                    g_variant_new("(@at)", kept_regions(*bulk_))),
            nullptr, nullptr, nullptr);
    }
    // Unmapping gigabytes and walking the allocator's arenas take a while:
    // not on the main thread.
    app_->blocking().spawn(
        [regions = std::move(regions), bodies = bodies_](std::stop_token) mutable {
            regions.clear();
            bodies->release_free();
            // The allocator keeps what large work freed (its arenas, and the
            // ranges below its raised mapping threshold) for reuse; no call
            // needs them now.
            ::malloc_trim(0);
        });
}

gboolean WebShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_navigation(target))
        return FALSE;
    // Off the asset origin: never in this view. A link the user followed to
    // the web opens in the browser.
    if (web_link(target) && webkit_navigation_action_is_user_gesture(action)) open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* WebShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second web view, ever
}

void WebShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    if (event != WEBKIT_LOAD_STARTED || view != shell->view_) return;
    // A new page starts over: its channels and listeners are new, drafts
    // written by the old page are forgotten, its recognition jobs cancelled
    // and the close guard is cleared.
    shell->page_->begin_load();
    shell->bulk_->clear();
    shell->bulk_page_ = false;
    shell->events_.clear();
    shell->app_->drafts().forget_written();
    shell->app_->ocr().jobs.cancel_all();
    shell->app_->quit().reset_guard();
}

gboolean WebShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WebShell*>(self)->request_quit();
    // The window never closes by itself: quitting ends the program.
    return TRUE;
}

gboolean WebShell::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WebShell*>(self)->window_changed();
    return FALSE;
}

void WebShell::window_changed() {
    if (!startup_.geometry_ready()) return;
    // Recorded after the event has been handled, when GTK reports the new
    // geometry.
    core::main_thread::post([this] {
        window_state::remember(*window_, normal_);
        facility_.observe(*window_);
    });
}

void WebShell::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                            guint, guint, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    GdkAtom target = gtk_selection_data_get_target(data);
    glib::Freed<char> name(gdk_atom_name(target));
    if (!name.get() || std::strcmp(name.get(), "text/uri-list") != 0) return;
    // Asked for while the drag passes over the window; kept for the drop.
    shell->drag_context_ = context;
    shell->drag_paths_.clear();
    glib::Strv uris(gtk_selection_data_get_uris(data));
    for (gchar** uri = uris.get(); uri && *uri; ++uri) {
        glib::Freed<char> path(g_filename_from_uri(*uri, nullptr, nullptr));
        if (path.get()) shell->drag_paths_.emplace_back(path.get());
    }
}

void WebShell::dropped(gpointer widget, GdkDragContext* context) {
    if (widget != view_ || context != drag_context_ || drag_paths_.empty()) return;
    file_io::remember_drop(app_->selections(), app_->grants(),
                           std::span<const std::filesystem::path>(drag_paths_));
    drag_paths_.clear();
    drag_context_ = nullptr;
}

}  // namespace shell
