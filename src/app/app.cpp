/*
 * Builds the program around one App and routes page requests through it. The constructor fills in
 * platform services the options lack, creates the feature modules and registers their commands in
 * two registries, one for the program and one for the shell, then checks both. Afterwards route()
 * applies the access rules and hands a permitted request to the dispatcher of one registry. The
 * other methods serve the quit protocol by forwarding to the shell, the drafts, the updater, the
 * main thread or the task pool. Callbacks registered here refer to App members, so the order of
 * creation and destruction matters.
 */
#include "app/app.hpp"

#include "account/commands.hpp"
#include "account/sign_in.hpp"
#include "agent_notifications/agent_notifications.hpp"
#include "autotext/autotext.hpp"
#include "clipboard/clipboard.hpp"
#include "cloud_queue/cloud_files.hpp"
#include "cloud_queue/commands.hpp"
#include "cloud_queue/export.hpp"
#include "cloud_queue/forget.hpp"
#include "cloud_queue/upload.hpp"
#include "connections/commands.hpp"
#include "connections/copilot/commands.hpp"
#include "connections/sign_in.hpp"
#include "core/main_thread.hpp"
#include "file_io/commands.hpp"
#include "fonts/fonts.hpp"
#include "history/history.hpp"
#include "links/links.hpp"
#include "mcp/commands.hpp"
#include "mcp/sign_in.hpp"
#include "media/media.hpp"
#include "ocr/jobs.hpp"
#include "opened/open.hpp"
#include "platform/clipboard_memory.hpp"
#include "platform/dialogs_scripted.hpp"
#include "quick_correct/quick_correct.hpp"
#include "recent/recent.hpp"
#include "recovery/commands.hpp"
#include "shell_facilities/path.hpp"
#include "skills/commands.hpp"
#include "spell/spell.hpp"
#include "updater/on_quit.hpp"
#include "user_templates/user_templates.hpp"

namespace app {

namespace {

// The build's backend, unless a test build was pointed at another one.
account::Endpoint backend_endpoint([[maybe_unused]] const Options& options) {
#if defined(SORREL_TEST_SEAMS)
    // The field exists only under this macro, so code that reads it must stay inside the same
    // guard or other builds stop compiling.
    if (options.backend) return *options.backend;
#endif
    return account::Endpoint::standard();
}

// The build's Google client, unless a test build was given another.
google_sign_in::Settings google_settings([[maybe_unused]] const Options& options) {
#if defined(SORREL_TEST_SEAMS)
    if (options.google) return *options.google;
#endif
    return google_sign_in::Settings::standard();
}

// The build's AI provider addresses, unless a test build was given others.
connections::Settings connections_settings([[maybe_unused]] const Options& options) {
#if defined(SORREL_TEST_SEAMS)
    if (options.connections) return *options.connections;
#endif
    return connections::Settings::standard();
}

// The crash reporter's address and release, and in test builds what the
// options put in their place.
bug_report::Settings crash_report_settings([[maybe_unused]] const Options& options,
                                           const config::Context& context) {
    bug_report::Settings s{context.crash_report_dsn, context.release_name(), options.data_dir};
#if defined(SORREL_TEST_SEAMS)
    if (options.crash_report_dsn) s.dsn = *options.crash_report_dsn;
    s.crash_on_start = options.crash_on_start;
#endif
    return s;
}

// The build's update server, unless a test build was pointed at another one.
updater::Settings update_settings([[maybe_unused]] const Options& options,
                                  const config::Context& context) {
    updater::Settings s = updater::settings_for(context);
#if defined(SORREL_TEST_SEAMS)
    // The server is laid over the settings already derived from the context, instead of replacing
    // them whole as the helpers above do.
    if (options.update) s = updater::with_test_server(std::move(s), *options.update);
#endif
    return s;
}

// The build's model service and limits, unless a test build was given others.
ocr::Settings ocr_settings([[maybe_unused]] const Options& options) {
#if defined(SORREL_TEST_SEAMS)
    if (options.ocr) return *options.ocr;
#endif
    return ocr::default_settings();
}

// The application cache folder, as the shell's path facility resolves it;
// empty (no cache) when it cannot be found.
std::filesystem::path cache_dir(const Options& options, const config::Context& context) {
    // A folder given in the options wins and is used as it stands, without the identifier
    // appended.
    if (!options.cache_dir.empty()) return options.cache_dir;
    auto dir = shell_facilities::base_directory(shell_facilities::BaseDirectory::app_cache,
                                                context.identity.identifier);
    // The reason for a failed lookup is dropped here; the caller sees just an empty path.
    return dir ? *dir : std::filesystem::path();
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list:
// options_ has to be declared before drafts_, which reads its data_dir. The body then follows its
// own dependencies. A default service is filled in before it is first dereferenced, and a module
// is created before its commands are registered.
App::App(config::Context context, Shell& shell, Options options)
    : context_(std::move(context)),
      shell_(shell),
      options_(std::move(options)),
      drafts_(options_.data_dir),
      blocking_({.name = "blocking", .max_threads = 64}),
      tasks_({.name = "task", .max_threads = 256}),
      dispatcher_(commands_, tasks_),
      shell_dispatcher_(shell_commands_, tasks_) {
    quit::register_commands(commands_, quit_);
    crash_reports_ = crash_report_settings(options_, context_);
    bug_report::register_commands(commands_, crash_reports_);
    // The hooks capture this and run later, which works because the App owns the updater and
    // cannot be copied. The reporter is passed as a plain pointer; crash_reporter_ is declared
    // before updater_, so it is destroyed after it.
    updater_ = std::make_unique<updater::Updater>(
        update_settings(options_, context_),
        updater::Hooks{.delete_written_drafts = [this] { drafts_.delete_written(); },
                       .exit = [this](int code) { shell_.exit(code); },
                       .hide_windows = [this] { shell_.hide_windows(); },
                       .reporter = &crash_reporter_});
    updater::register_commands(commands_, *updater_);
    // The menu bar is passed as a function, not a pointer, so it can be looked up after this
    // constructor; the result is null in a shell without one.
    app_menu::register_commands(
        commands_, [this] { return shell_.menu_bar(); }, device_import_);
    register_system_commands(commands_, shell_);
    // Several registrations below dereference this pointer, so the fallback must be in place
    // first. options_ keeps the shared pointer for the App's lifetime, which keeps the object
    // behind those references alive. The opener, clipboard, print and notifier defaults follow the
    // same pattern.
    if (!options_.dialogs) options_.dialogs = std::make_shared<platform::ScriptedDialogs>();
    file_io::register_commands(commands_, {grants_, selections_, opened_, *options_.dialogs});
    opened::register_commands(commands_, opened_, grants_);
    if (!options_.opener) options_.opener = std::make_shared<platform::SystemOpener>();
    // This and the next three registrations take the same OrderedWriters, and connections_
    // receives it below. Giving one of them its own instance would end the ordering they share.
    recent::register_commands(commands_, options_.data_dir, grants_, *writers_);
    history::register_commands(commands_, options_.data_dir, *writers_);
    user_templates::register_commands(commands_, options_.data_dir, *writers_);
    quick_correct::register_commands(commands_, options_.data_dir, *writers_);
    autotext::register_commands(commands_, options_.data_dir);
    skills::register_commands(commands_, options_.data_dir, grants_);
    ocr_ = std::make_unique<ocr::Module>(options_.data_dir, ocr_settings(options_));
    ocr::register_commands(commands_, *ocr_, blocking_);
    links::register_commands(commands_, {blocking_, *options_.opener, *options_.dialogs});
    media::register_commands(commands_, *options_.dialogs, media_);
    if (!options_.clipboard) options_.clipboard = std::make_shared<platform::MemoryClipboard>();
    clipboard::register_commands(commands_, {*options_.clipboard, blocking_});
    shell_.register_commands(shell_commands_, context_);
    // Must come before the account, mcp and connections modules, which are all constructed with
    // this one store.
    if (!options_.credentials) options_.credentials = platform::system_credential_store();
    account_ = std::make_unique<account::Module>(backend_endpoint(options_), options_.credentials);
#if defined(SORREL_TEST_SEAMS)
    if (options_.storage) account_->storage = *options_.storage;
#endif
    account::register_commands(commands_, *account_,
                               {tasks_, [this](std::string_view owner, std::stop_token stop) {
                                    // Forgetting an account reaches into drafts, queue locks and
                                    // the data folder, which the account module is not given; this
                                    // callback supplies them from the App.
                                    cloud_queue::forget_account(
                                        options_.data_dir, drafts_, queue_locks_, blocking_,
                                        crash_reporter_, owner, std::move(stop));
                                }});
    recovery::register_commands(commands_, {drafts_, account_->session, grants_});
    cloud_queue::register_commands(commands_, {account_->session, blocking_, options_.data_dir});
    // One CloudHost serves the queue, file and export registrations, so they work on the same
    // account, drafts and locks. Using separate Locks objects would let them miss each other's
    // locks.
    const cloud_queue::CloudHost cloud{*account_, drafts_, blocking_, options_.data_dir,
                                       queue_locks_};
    cloud_queue::register_cloud_commands(commands_, cloud);
    cloud_queue::register_cloud_file_commands(commands_, cloud);
    cloud_queue::register_export_command(commands_, {cloud, *options_.dialogs, grants_, shell_});
    account::register_sign_in(commands_, *account_,
                              {tasks_, blocking_, *options_.opener, google_settings(options_)});
    mcp_ = std::make_unique<mcp::Module>(options_.data_dir, options_.credentials);
    mcp::register_commands(commands_, *mcp_);
    // The module is given tasks_, which is declared later and so destroyed earlier; its destructor
    // must not use the pool. The cache path may be empty here, meaning no cache.
    connections_ = std::make_unique<connections::Module>(
        options_.data_dir, cache_dir(options_, context_), options_.credentials, tasks_,
        connections_settings(options_));
    // Set before the commands are registered, so they find the shared writers in place.
    connections_->writers = writers_;
    connections::register_commands(commands_, *connections_);
    connections::register_sign_ins(commands_, *connections_, {*options_.opener, blocking_});
    connections::copilot::register_commands(commands_, *connections_,
                                            {*options_.opener, blocking_});
    mcp::register_sign_in(commands_, *mcp_, {tasks_, blocking_, *options_.opener});
    fonts::register_commands(
        commands_, {blocking_, std::make_shared<fonts::Database>(fonts::fontconfig_source())});
    if (!options_.print) options_.print = std::make_shared<print::NoDesktop>();
    print::register_commands(commands_, {blocking_, *options_.print});
    spell::register_commands(commands_,
                             std::make_shared<spell::SpellThread>(spell::enchant_dictionaries));
    if (!options_.notifier)
        options_.notifier =
            std::make_shared<platform::LibnotifyNotifier>(context_.identity.product_name);
    agent_notifications::register_commands(
        commands_,
        {.notifier = *options_.notifier,
         .blocking = blocking_,
         .focused = [this](const std::string& label, std::stop_token stop) -> std::optional<bool> {
             // The query arrives on a task thread while window_focused belongs to the main thread,
             // so the call is carried over there and waited for. The label is captured by value,
             // so the posted work does not depend on the caller's string.
             auto focused = core::main_thread::call<std::optional<bool>>(
                 [this, label] { return shell_.window_focused(label); }, stop);
             // Two layers collapse into one: a call that failed and a window that is unknown both
             // become nullopt, and notify() then shows nothing.
             return focused ? *focused : std::nullopt;
         },
         .title = context_.identity.product_name});
    quit_.guard_terminate(*this);
    // Runs after the last registration, since a name added later would escape the check. The
    // shell's registry is checked only if the first check passed, so the first error is the one
    // kept. The constructor still completes; the owner has to read registration() before starting.
    registration_ = commands_.check();
    if (registration_) registration_ = shell_commands_.check();
}

// The pools are destroyed first (declared last): running tasks are asked to
// stop and joined before the registries and states they use go away.
App::~App() = default;

// Takes the request by value and answers refusals and unknown names itself; for a handled command
// the answer is left to the dispatcher's side.
void App::route(ipc::Request request) {
    // Synchronous commands run inside this call and rely on the main thread.
    core::main_thread::assert_current("App::route");
    const ipc::Caller& caller = request.caller;
    config::access::Call call{request.name, caller.window, caller.webview, caller.local_origin,
                              caller.url};
    // Access is decided before any lookup, so a name that is both forbidden and unknown gets the
    // "not allowed" text.
    if (!config::access::allowed(context_.access, call)) {
        request.responder.answer(ipc::Answer::message(ipc::not_allowed_text(request.name)));
        return;
    }
    // The prefix alone picks the registry, with no fallback to the other: "plugin:a|b" is looked
    // up among the shell's commands, "notify_agent" among the program's. A program command named
    // with this prefix could not be reached.
    bool handled = std::string_view(request.name).starts_with("plugin:")
                       ? shell_dispatcher_.invoke(request)
                       : dispatcher_.invoke(request);
    // False means no command took the request, so its responder is still unused and has to answer
    // here, or the page would wait forever.
    if (!handled) request.responder.answer(ipc::Answer::message(ipc::not_found_text(request.name)));
}

void App::emit_close_request() {
    shell_.emit("app-close-request", nullptr);
}
void App::delete_written_drafts() {
    drafts_.delete_written();
}
void App::install_update_on_quit() {
    updater::install_on_quit(updater_.get());
}
// Off the main thread the call is dropped, not posted, because the shell's reply is main-thread
// work.
void App::settle_session_end(bool quit) {
    if (!core::main_thread::is_current()) return;
    shell_.settle_session_end(quit);
}
void App::exit(int code) {
    shell_.exit(code);
}
void App::post_to_main(std::function<void()> work) {
    core::main_thread::post(std::move(work));
}
// The work should watch its stop token: the pool joins running tasks when the App is destroyed, so
// work that ignores it delays the exit.
void App::spawn(std::function<void(std::stop_token)> work) {
    tasks_.spawn(std::move(work));
}

}  // namespace app
