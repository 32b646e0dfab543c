// The agent's notifications over a recording notifier: which calling window
// and which focus state lead to a notification, its title and body, argument
// errors before anything is shown, and what the permission check answers.
#include "agent_notifications/agent_notifications.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/dispatch.hpp"

namespace {

using core::Json;
using platform::RecordingNotifier;
using Shown = RecordingNotifier::Shown;

constexpr const char* kTitle = "벨록 에디터";

// Runs the notification commands through a real dispatcher, with the notifier and the focus query
// replaced by ones the test controls. The dispatcher is built once over `registry`, so `use`
// refills that same object, and `registry` and `tasks` must stay declared before `dispatcher`,
// whose initialiser needs them.
class AgentNotifications : public ::testing::Test {
  protected:
    // The commands over `n`, in place of any registered before.
    void use(std::shared_ptr<RecordingNotifier> n) {
        // The commands are handed `*notifier`, not the shared pointer, so this member is what
        // keeps the notifier alive while they are registered.
        notifier = std::move(n);
        registry = ipc::Registry();
        agent_notifications::register_commands(
            registry,
            {.notifier = *notifier,
             .blocking = blocking,
             .focused = [this](const std::string& label, std::stop_token) -> std::optional<bool> {
                 // Counted so that a test can show the focus was not asked for at all.
                 ++focus_queries;
                 EXPECT_EQ(label, "main");
                 return focus;
             },
             .title = kTitle});
    }

    // Waits for the answer, so the notifier's records can be read as soon as this returns.
    ipc::Answer call(const std::string& name, Json args, const std::string& window = "main") {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        request.caller.window = window;
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }

    std::shared_ptr<RecordingNotifier> notifier;
    // An empty value stands for focus that cannot be determined.
    std::optional<bool> focus = false;
    // `use` does not reset this count; it starts at zero because each test gets a new fixture
    // object.
    std::atomic<int> focus_queries{0};
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 2}};
    core::TaskPool tasks{{.name = "task", .max_threads = 2}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

}  // namespace

// A notification needs the calling window to be `main` and its focus to be known and false.
// Otherwise nothing is shown, yet the command still succeeds with null, so the caller cannot tell
// the two outcomes apart.
TEST_F(AgentNotifications, ShowsOnlyForTheMainWindowWithoutFocus) {
    struct Case {
        std::string window;
        std::optional<bool> focus;
        const char* kind;
        std::vector<Shown> shown;
    };
    const Case cases[] = {
        {"main", false, "completed", {{kTitle, "AI 작업이 끝났습니다."}}},
        {"main", false, "needs_attention", {{kTitle, "AI 작업을 계속하려면 확인해 주세요."}}},
        {"main", true, "completed", {}},
        // Focus that cannot be told (no window at all) shows nothing.
        {"main", std::nullopt, "completed", {}},
        {"other", false, "completed", {}},
    };
    for (const auto& c : cases) {
        use(std::make_shared<RecordingNotifier>());
        focus = c.focus;
        auto answer = call("notify_agent", {{"notification", c.kind}}, c.window);
        EXPECT_FALSE(answer.is_error()) << answer.json;
        EXPECT_EQ(answer.json, nullptr);
        EXPECT_EQ(notifier->shown(), c.shown) << c.window << " " << c.kind;
    }
}

TEST_F(AgentNotifications, EveryCallIsANewNotification) {
    use(std::make_shared<RecordingNotifier>());
    call("notify_agent", {{"notification", "completed"}});
    call("notify_agent", {{"notification", "completed"}});
    EXPECT_EQ(notifier->shown().size(), 2u);
}

TEST_F(AgentNotifications, AnUnknownKindIsRefusedBeforeAnythingHappens) {
    use(std::make_shared<RecordingNotifier>());
    // A wrong word and two wrong types share the beginning of the message but not its end, so the
    // loop compares only the prefix. The full text is checked once, for `failed`.
    for (const Json& kind : {Json("failed"), Json(1), Json(nullptr)}) {
        auto answer = call("notify_agent", {{"notification", kind}});
        ASSERT_TRUE(answer.is_error()) << kind;
        EXPECT_TRUE(answer.json.get<std::string>().starts_with(
            "invalid args `notification` for command `notify_agent`"))
            << answer.json;
    }
    EXPECT_EQ(call("notify_agent", {{"notification", "failed"}}).json,
              "invalid args `notification` for command `notify_agent`: unknown variant "
              "`failed`, expected `completed` or `needs_attention`");
    EXPECT_TRUE(notifier->shown().empty());
    // The argument is decoded before the window's focus is looked up.
    EXPECT_EQ(focus_queries, 0);
}

// This notifier refuses with the given text, which becomes the command's answer unchanged.
TEST_F(AgentNotifications, TheServiceRefusalIsTheAnswer) {
    use(std::make_shared<RecordingNotifier>(false, platform::kNoNotificationService));
    EXPECT_EQ(call("notify_agent", {{"notification", "completed"}}).json,
              platform::kNoNotificationService);
    // The window in front never reaches the service.
    focus = true;
    EXPECT_EQ(call("notify_agent", {{"notification", "completed"}}).json, nullptr);
}

TEST_F(AgentNotifications, PermissionIsWhetherTheServerAnswers) {
    for (bool answers : {true, false}) {
        use(std::make_shared<RecordingNotifier>(answers));
        for (bool request : {true, false}) {
            auto answer = call("agent_notification_permission", {{"request", request}});
            EXPECT_EQ(answer.json, answers) << answer.json;
        }
        // Another window gets false without the service being asked, even in the round where the
        // service would have said yes.
        EXPECT_EQ(call("agent_notification_permission", {{"request", true}}, "other").json, false);
        // Only the main window's two calls asked the service.
        EXPECT_EQ(notifier->checks(), 2);
    }
    // `request` has no default: leaving it out is an argument error.
    EXPECT_TRUE(call("agent_notification_permission", Json::object()).is_error());
}
