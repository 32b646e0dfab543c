/*
 * Hands an address or file to its default handler through GIO and turns the asynchronous launch
 * into a blocking call. Both entry points lead to launch(), which shares one Launch record with
 * the completion callback: the callback fills in the result under the record's mutex and outcome()
 * reads it. With a main context given, the launch starts there and the caller sleeps on the
 * condition variable; without one, the caller runs a private context itself. A stop request
 * cancels the launch and ends the wait.
 */
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/gobject.hpp"
#include "platform/opener.hpp"

namespace platform {
namespace {

namespace glib = core::glib;

constexpr const char* kFailed = "기본 프로그램으로 열지 못했습니다: ";

// One launch, shared by the waiting thread and GIO's completion callback
// (which may come after the waiter gave up).
struct Launch {
    Launch() : cancellable(glib::Ref<GCancellable>::adopt(g_cancellable_new())) {}
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    glib::Ref<GCancellable> cancellable;
    std::mutex mutex;
    // The _any variant, because std::condition_variable has no wait that takes a stop token.
    std::condition_variable_any finished;
    bool done = false;
    std::string error;  // empty when the launch worked
};

// Starts the launch on the calling thread's thread-default main context.
void start(std::shared_ptr<Launch> launch, const std::string& uri, GAppLaunchContext* context) {
    // The callback's own share of the record, on the heap because GIO carries a plain pointer; it
    // keeps the record alive after the waiter has given up.
    auto* hold = new std::shared_ptr<Launch>(std::move(launch));
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context, (*hold)->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Launch>> hold(
                static_cast<std::shared_ptr<Launch>*>(data));
            glib::Error error;
            bool ok = g_app_info_launch_default_for_uri_finish(result, error.out());
            Launch& l = **hold;
            {
                std::lock_guard lock(l.mutex);
                l.done = true;
                // The prefix makes the text non-empty for every failure, which is how outcome()
                // tells failure from success.
                if (!ok) l.error = kFailed + std::string(error.message());
            }
            l.finished.notify_all();
        },
        hold);
}

core::Status outcome(Launch& launch) {
    std::lock_guard lock(launch.mutex);
    if (!launch.error.empty()) return core::fail(launch.error);
    return {};
}

}  // namespace

SystemOpener::SystemOpener(GMainContext* context, LaunchContext make)
    : context_(context), make_(std::move(make)) {}

core::Status SystemOpener::launch(const std::string& uri,
                                                      std::stop_token stop) {
    auto l = std::make_shared<Launch>();
    if (stop.stop_requested()) return core::fail(core::Error::Kind::cancelled, "canceled");

    if (context_) {
        // Started on the main loop, which never waits for it; this thread
        // sleeps until the launch is done or the stop request comes.
        struct Start {
            std::shared_ptr<Launch> launch;
            std::string uri;
            LaunchContext make;
        };
        // Start holds its own copies, because a cancelled wait may return before the main loop
        // gets to this function.
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<Start*>(data);
                auto context = glib::Ref<GAppLaunchContext>::adopt(
                    s->make ? s->make() : g_app_launch_context_new());
                start(s->launch, s->uri, context.get());
                return G_SOURCE_REMOVE;
            },
            new Start{l, uri, make_}, [](gpointer data) { delete static_cast<Start*>(data); });
        std::stop_callback cancel(stop, [&l] { g_cancellable_cancel(l->cancellable.get()); });
        std::unique_lock lock(l->mutex);
        // The wait answers the predicate, so a launch that has finished is reported as such even
        // if a stop came as well.
        if (!l->finished.wait(lock, stop, [&] { return l->done; }))
            return core::fail(core::Error::Kind::cancelled, "canceled");
        lock.unlock();
        return outcome(*l);
    }

    // No main loop to lean on (the headless driver): a main context of this
    // thread's own, run until the launch completes or a stop request wakes it.
    glib::MainContext owned(g_main_context_new());
    GMainContext* own = owned.get();
    // Must come before start(): GIO delivers the completion to the context that is the thread's
    // default when the launch begins, and the loop below runs this one.
    g_main_context_push_thread_default(own);
    start(l, uri,
          glib::Ref<GAppLaunchContext>::adopt(make_ ? make_() : g_app_launch_context_new()).get());
    bool stopped = false;
    {
        // The enclosing block ends this callback before the context is popped and freed; its
        // destructor waits for a running call, so no wakeup reaches a freed context.
        std::stop_callback cancel(stop, [&l, own] {
            g_cancellable_cancel(l->cancellable.get());
            g_main_context_wakeup(own);
        });
        while (true) {
            {
                std::lock_guard lock(l->mutex);
                if (l->done) break;
            }
            if (stop.stop_requested()) {
                stopped = true;
                break;
            }
            // Sleeps until something happens. A wakeup sent just after the check above is
            // remembered, so this returns and the next round sees the stop.
            g_main_context_iteration(own, TRUE);
        }
    }
    g_main_context_pop_thread_default(own);
    if (stopped) return core::fail(core::Error::Kind::cancelled, "canceled");
    return outcome(*l);
}

core::Status SystemOpener::open_url(const std::string& url,
                                                        std::stop_token stop) {
    return launch(url, std::move(stop));
}

core::Status SystemOpener::open_file(const std::filesystem::path& path,
                                                         std::stop_token stop) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_reason(errno));
    glib::Error error;
    // Fails for a relative path. Characters such as a space are escaped, so "a b" becomes "a%20b".
    glib::Freed<char> uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
    if (!uri) return core::fail(kFailed + std::string(error.message()));
    return launch(uri.get(), std::move(stop));
}

}  // namespace platform
