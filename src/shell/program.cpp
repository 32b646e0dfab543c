#include "shell/program.hpp"

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "account/commands.hpp"
#include "config/paths.hpp"
#include "core/main_thread.hpp"
#include "platform/dialogs_gtk.hpp"
#include "shell/test_control.hpp"
#include "shell/web_shell.hpp"
#include "updater/on_quit.hpp"

namespace shell {
namespace {

constexpr std::size_t kContextStack = 8u << 20;

// Builds the context on a thread of its own with an 8 MiB stack, as the
// generated context needs, and ends the process with 101 when that fails.
config::Context build_context() {
    struct Job {
        std::optional<core::Result<config::Context>> result;
        bool panicked = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->result = run::inner();
            } catch (...) {
                job->panicked = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n",
                     std::strerror(rc), rc);
        std::exit(101);
    }
    pthread_setname_np(thread, "context");
    pthread_join(thread, nullptr);
    if (job.panicked || !job.result) {
        std::fputs("generated application context panicked during creation\n", stderr);
        std::exit(101);
    }
    if (!*job.result) {
        std::fprintf(stderr, "generated application context could not be created: %s\n",
                     job.result->error().message.c_str());
        std::exit(101);
    }
    return std::move(**job.result);
}

struct Program {
    std::vector<std::string> args;
    const assets::Set* assets = nullptr;
    std::optional<config::Context> context;
    std::filesystem::path data_dir;
    GtkApplication* application = nullptr;
    std::optional<WebShell> shell;
    std::optional<app::App> app;
};

void on_startup(GApplication*, gpointer data) {
    auto* p = static_cast<Program*>(data);
    app::Options options{p->data_dir, std::make_shared<platform::GtkDialogs>()};
    // Links and files open from the main loop with the display's launch
    // context, so the desktop shows the application starting.
    options.opener = std::make_shared<platform::SystemOpener>(g_main_context_default(), [] {
        return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default()));
    });
    p->app.emplace(std::move(*p->context), *p->shell, std::move(options));
    p->shell->attach(*p->app);
    start_test_control(*p->shell);
    p->shell->setup(p->args);
}

void on_activate(GApplication*, gpointer data) {
    // Started again without documents: bring the window forward once shown.
    auto* p = static_cast<Program*>(data);
    if (p->shell && p->shell->startup().readiness().shown) gtk_window_present(p->shell->window());
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* p = static_cast<Program*>(data);
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        if (uri) urls.emplace_back(uri);
        g_free(uri);
    }
    p->shell->open_urls(urls);
    // Documents opened from the desktop bring the editor forward, as a start
    // without documents does.
    if (p->shell->startup().readiness().shown) gtk_window_present(p->shell->window());
}

void on_shutdown(GApplication*, gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (p->shell) p->shell->shutdown();
}

// SIGTERM and SIGINT are ordinary quit requests: the close guard decides.
gboolean on_quit_signal(gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (p->app) p->shell->request_quit();
    return G_SOURCE_CONTINUE;
}

// Another instance is running: it gets the documents (made absolute here,
// against this process's folder) and this process ends.
int hand_over(GApplication* application, const std::vector<std::string>& args) {
    std::vector<GFile*> files;
    for (std::size_t i = 1; i < args.size(); ++i)
        files.push_back(g_file_new_for_commandline_arg(args[i].c_str()));
    if (files.empty())
        g_application_activate(application);
    else
        g_application_open(application, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* file : files) g_object_unref(file);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
}

}  // namespace

int run_program(int argc, char** argv, const assets::Set& assets) {
    core::main_thread::bind_current();
    Program p;
    p.args.assign(argv, argv + argc);
    p.assets = &assets;
    p.context = build_context();
    // The evaluation build sets itself up here; the standard build passes.
    if (auto agentic = account::configure_agentic(*p.context); !agentic) {
        std::fprintf(stderr, "평가 앱 초기화 실패: %s\n", agentic.error().debug_text().c_str());
        return 1;
    }
    // Window "main" starts hidden: it is shown once its bounds are restored
    // and the page is ready.
    for (auto& window : p.context->windows)
        if (window.label == "main") window.visible = false;

    const std::string identifier = p.context->identity.identifier;
    auto data_dir = config::default_data_dir(identifier);
    if (data_dir) {
        if (auto made = config::ensure_private_dir(*data_dir); !made)
            data_dir = std::unexpected(made.error());
    }
    if (!data_dir) {
        std::fprintf(stderr, "running the application failed: %s\n",
                     data_dir.error().described().c_str());
        return 1;
    }
    p.data_dir = *data_dir;

    // Windows can be placed only on X11 (Wayland desktops run it through
    // XWayland).
    gdk_set_allowed_backends("x11,*");
    g_set_application_name(p.context->identity.product_name.c_str());
    // Without a display GTK would end the process with its own warnings;
    // the user reads one line saying why instead.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "running the application failed: cannot open the display %s\n",
                     display && *display ? display : "(DISPLAY is not set)");
        return 1;
    }

    // $XDG_CACHE_HOME, else ~/.cache (never a shared folder such as /tmp).
    const std::filesystem::path cache = g_get_user_cache_dir();
    p.application = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_object_set(p.application, "register-session", TRUE, nullptr);
    p.shell.emplace(ShellOptions{
        .assets = &assets,
        .web_data_dir = p.data_dir / "webkit",
        .web_cache_dir = cache / identifier / "webkit",
        .console_to_stderr = std::getenv("SORREL_TEST_CONTROL") != nullptr,
        .application = p.application,
    });
    GApplication* application = G_APPLICATION(p.application);
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &p);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &p);
    g_signal_connect(application, "open", G_CALLBACK(on_open), &p);
    g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &p);

    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        std::fprintf(stderr, "running the application failed: %s\n", error->message);
        g_error_free(error);
        g_object_unref(p.application);
        return 1;
    }
    if (g_application_get_is_remote(application)) {
        int status = hand_over(application, p.args);
        g_object_unref(p.application);
        return status;
    }

    g_unix_signal_add(SIGTERM, on_quit_signal, &p);
    g_unix_signal_add(SIGINT, on_quit_signal, &p);
    // The documents on the command line were taken at set-up; the loop must
    // not read them again as files to open.
    char* program_only[] = {argv[0], nullptr};
    g_application_run(application, 1, program_only);
    int status = p.shell->exit_code();
    // The App (and its tasks) go before the window they may still post to.
    p.app.reset();
    if (GtkWindow* window = p.shell->window()) gtk_widget_destroy(GTK_WIDGET(window));
    p.shell.reset();
    g_object_unref(p.application);
    // Only now, with this process's one-instance name given up, may an
    // installed update start: started earlier it could find this process
    // still holding the name, hand itself over to it and end.
    updater::relaunch_if_installed();
    return status;
}

}  // namespace shell
