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
#include "opened/open.hpp"
#include "platform/clipboard_gtk.hpp"
#include "platform/dialogs_gtk.hpp"
#include "print/desktop_gtk.hpp"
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

// The program's GtkApplication. One thing differs: a command line handed to
// the running instance carries the folder it was given in as this process
// reads its current folder (opened::current_folder), and none when that is
// unknown, so the running instance makes its paths absolute exactly as the
// first start made its own.
struct SorrelApplication {
    GtkApplication parent;
};
struct SorrelApplicationClass {
    GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(SorrelApplication, sorrel_application, GTK_TYPE_APPLICATION)

void sorrel_application_init(SorrelApplication*) {}

void sorrel_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
    GVariantBuilder inherited;
    g_variant_builder_init(&inherited, G_VARIANT_TYPE_VARDICT);
    G_APPLICATION_CLASS(sorrel_application_parent_class)
        ->add_platform_data(application, &inherited);
    glib::Variant entries(g_variant_ref_sink(g_variant_builder_end(&inherited)));
    GVariantIter iter;
    g_variant_iter_init(&iter, entries.get());
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value))
        if (std::strcmp(key, "cwd") != 0) g_variant_builder_add(builder, "{sv}", key, value);
    if (auto folder = opened::current_folder())
        g_variant_builder_add(builder, "{sv}", "cwd", g_variant_new_bytestring(folder->c_str()));
}

void sorrel_application_class_init(SorrelApplicationClass* type) {
    G_APPLICATION_CLASS(type)->add_platform_data = sorrel_application_add_platform_data;
}

struct Program {
    const assets::Set* assets = nullptr;
    std::optional<config::Context> context;
    std::filesystem::path data_dir;
    glib::Ref<GtkApplication> application;
    std::optional<WebShell> shell;
    std::optional<app::App> app;
    bool set_up = false;
    // Test builds: the test's control socket (SORREL_TEST_CONTROL), if any.
    std::string test_control;
    // Set when start-up failed inside the loop: the process ends with it.
    int failed = 0;
};

void on_startup(GApplication*, gpointer data) {
    auto* p = static_cast<Program*>(data);
    app::Options options{p->data_dir, std::make_shared<platform::GtkDialogs>()};
    options.clipboard = std::make_shared<platform::GtkClipboard>();
    // Links and files open from the main loop with the display's launch
    // context, so the desktop shows the application starting.
    options.opener = std::make_shared<platform::SystemOpener>(g_main_context_default(), [] {
        return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default()));
    });
    options.print = std::make_shared<print::GtkDesktop>([p] { return p->shell->window(); },
                                                        [p] { return p->shell->view(); });
    app::read_test_environment(options);
    p->app.emplace(std::move(*p->context), *p->shell, std::move(options));
    if (auto registered = p->app->registration(); !registered) {
        std::fprintf(stderr, "running the application failed: %s\n",
                     registered.error().message.c_str());
        p->failed = 1;
        g_application_quit(G_APPLICATION(p->application.get()));
        return;
    }
    p->shell->attach(*p->app);
    start_test_control(*p->shell, p->test_control);
}

// Brings the window forward once it has been shown.
void present(Program& p) {
    if (p.shell && p.shell->startup().readiness().shown) gtk_window_present(p.shell->window());
}

void on_activate(GApplication*, gpointer data) {
    present(*static_cast<Program*>(data));
}

// Every command line: this process's own, which sets the program up, and
// each later start's, handed over with the folder it was given in. The
// arguments after the program name are documents, made absolute against
// that folder, on both roads alike.
gint on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (p->failed) return p->failed;
    gint count = 0;
    glib::Strv argv(g_application_command_line_get_arguments(line, &count));
    std::vector<std::string> args(argv.get(), argv.get() + count);
    const gchar* folder = g_application_command_line_get_cwd(line);
    auto documents = opened::absolute(
        args, folder ? std::optional<std::filesystem::path>(folder) : std::nullopt);
    if (!p->set_up) {
        p->set_up = true;
        p->shell->setup(documents);
        return 0;
    }
    p->shell->open_documents(documents);
    // A later start brings the editor forward, with or without documents.
    present(*p);
    return 0;
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (p->failed) return;
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        glib::Freed<char> uri(g_file_get_uri(files[i]));
        if (uri) urls.emplace_back(uri.get());
    }
    p->shell->open_urls(urls);
    // Documents opened from the desktop bring the editor forward, as a start
    // without documents does.
    present(*p);
}

void on_shutdown(GApplication*, gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (p->shell) p->shell->shutdown();
}

// SIGTERM and SIGINT are ordinary quit requests once the program is set up:
// the close guard decides. Before that there is no page to ask and nothing
// to guard, and the program quits.
gboolean on_quit_signal(gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (p->set_up)
        p->shell->request_quit();
    else
        g_application_quit(G_APPLICATION(p->application.get()));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_program(int argc, char** argv, const assets::Set& assets) {
    core::main_thread::bind_current();
    Program p;
    p.assets = &assets;
#ifdef SORREL_TEST_SEAMS
    if (const char* control = std::getenv("SORREL_TEST_CONTROL")) p.test_control = control;
#endif
    p.context = build_context();
    // The evaluation build sets itself up here; the standard build passes.
    if (auto agentic = account::configure_agentic(*p.context); !agentic) {
        std::fprintf(stderr, "평가 앱 초기화 실패: %s\n",
                     account::Failure::of(agentic.error()).debug_text().c_str());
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
    // The command line comes as text with the folder it was given in, here
    // and when a later start hands it to this instance; URLs the desktop
    // asks the program to open come as files to open.
    p.application = glib::Ref<GtkApplication>::adopt(GTK_APPLICATION(
        g_object_new(sorrel_application_get_type(), "application-id", identifier.c_str(), "flags",
                     G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN,
                     "register-session", TRUE, nullptr)));
    p.shell.emplace(ShellOptions{
        .assets = &assets,
        .web_data_dir = p.data_dir / "webkit",
        .web_cache_dir = cache / identifier / "webkit",
        .web_extensions_dir = web_extensions_dir_of_program(),
        .console_to_stderr = !p.test_control.empty(),
        .application = p.application.get(),
    });
    GApplication* application = G_APPLICATION(p.application.get());
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &p);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &p);
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &p);
    g_signal_connect(application, "open", G_CALLBACK(on_open), &p);
    g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &p);

    glib::Error error;
    if (!g_application_register(application, nullptr, error.out())) {
        std::fprintf(stderr, "running the application failed: %s\n", error.message());
        return 1;
    }
    if (g_application_get_is_remote(application)) {
        // Another instance is running: it takes this command line, with this
        // process's folder, and this process ends.
        return g_application_run(application, argc, argv);
    }

    // Until here a quit request ends the process as it ends any program that
    // has not started; from here on the loop takes it, once set-up has run.
    g_unix_signal_add(SIGTERM, on_quit_signal, &p);
    g_unix_signal_add(SIGINT, on_quit_signal, &p);
    // The set-up runs with this process's own command line (on_command_line)
    // before the loop does anything else.
    g_application_run(application, argc, argv);
    int status = p.failed ? p.failed : p.shell->exit_code();
    const auto relaunch = p.app ? p.app->updater().relaunch_target() : std::nullopt;
    // The App (and its tasks) go before the window they may still post to.
    p.app.reset();
    if (GtkWindow* window = p.shell->window()) gtk_widget_destroy(GTK_WIDGET(window));
    p.shell.reset();
    p.application.reset();
    // Only now, with this process's one-instance name given up, may an
    // installed update start: started earlier it could find this process
    // still holding the name, hand itself over to it and end.
    updater::relaunch(relaunch);
    return status;
}

}  // namespace shell
