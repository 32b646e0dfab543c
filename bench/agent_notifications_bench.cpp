// `notify_agent` through the dispatcher (the task, the focus query, libnotify
// on the blocking pool) beside a bare libnotify call, both to one notification
// server on a private session bus.
#include <benchmark/benchmark.h>
#include <libnotify/notify.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>

#include "agent_notifications/agent_notifications.hpp"
#include "core/gobject.hpp"
#include "support/dispatch.hpp"
#include "window/desktop.hpp"
#include "window/notification_server.hpp"

namespace {

// One bus and one server for the whole run; libnotify keeps its connection
// to the first bus it meets, so the address is set before either side runs.
struct Desktop {
    window_testing::SessionBus bus;
    window_testing::NotificationServer server{bus.address()};
    Desktop() { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

void NotifyAgent_ours(benchmark::State& state) {
    desktop();
    platform::LibnotifyNotifier notifier("벨록 에디터");
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 4}};
    ipc::Registry registry;
    agent_notifications::register_commands(
        registry, {.notifier = notifier,
                   .blocking = blocking,
                   .focused = [](const std::string&, std::stop_token) { return false; },
                   .title = "벨록 에디터"});
    ipc::Dispatcher dispatcher{registry, tasks};
    for (auto _ : state) {
        ipc::Request request;
        request.name = "notify_agent";
        request.payload = core::Json{{"notification", "completed"}};
        auto answer = testing_support::dispatch_and_wait(dispatcher, std::move(request));
        if (answer.is_error()) state.SkipWithError(answer.json.dump().c_str());
    }
}

void NotifyAgent_reference(benchmark::State& state) {
    desktop();
    if (!notify_is_initted()) notify_init("벨록 에디터");
    for (auto _ : state) {
        auto n = core::glib::Ref<NotifyNotification>::adopt(
            notify_notification_new("벨록 에디터", "AI 작업이 끝났습니다.", nullptr));
        core::glib::Error error;
        if (!notify_notification_show(n.get(), error.out()))
            state.SkipWithError(error ? error.message() : "not shown");
    }
}

}  // namespace

BENCHMARK(NotifyAgent_ours)->Name("notify_agent/ours")->UseRealTime();
BENCHMARK(NotifyAgent_reference)->Name("notify_agent/reference")->UseRealTime();
BENCHMARK_MAIN();
