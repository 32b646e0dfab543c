// The agent's notifications from the window program to a notification server
// on the test's own session bus: one notification per call while another
// window has the focus, none while the editor has it, and the answers when no
// server runs.
#include <gtest/gtest.h>

#include <memory>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "window/notification_server.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace {

using core::Json;
using testing_support::TempDir;
using window_testing::eventually;
using window_testing::NotificationServer;
using window_testing::Program;
using window_testing::Session;

constexpr const char* kTitle = "벨록 에디터";

Json call(Program& program, const std::string& command, const Json& args) {
    return window_testing::page_value(
        program, "const r = await __sorrel.request(" + Json(command).dump() + ", " + args.dump() +
                     "); return r.ok ? {ok: r.value} : {err: r.value};");
}

class AgentNotifications : public ::testing::Test {
  protected:
    void start(bool with_server) {
        if (with_server) server = std::make_unique<NotificationServer>(session.bus.address());
        program = std::make_unique<Program>(session, Program::Options{});
        ASSERT_TRUE(program->page_ready()) << program->log();
        ASSERT_TRUE(eventually([&] {
            window = x.find(kTitle).value_or(0);
            return window && x.viewable(window);
        }));
    }
    // Moves the keyboard focus to the editor's window or away from it, and
    // waits until the editor has seen the change.
    void focus_editor(bool on) {
        x.focus(on ? window : 0);
        ASSERT_TRUE(eventually([&] {
            return call(*program, "plugin:window|is_focused", {{"label", "main"}}) ==
                   Json{{"ok", on}};
        })) << program->log();
    }
    Json notify(const char* kind) {
        return call(*program, "notify_agent", {{"notification", kind}});
    }

    TempDir home;
    Session session{home.path()};
    window_testing::XClient x{session.x.display()};
    std::unique_ptr<NotificationServer> server;
    std::unique_ptr<Program> program;
    unsigned long window = 0;
};

}  // namespace

TEST_F(AgentNotifications, OneNotificationPerCallWhileAnotherWindowHasTheFocus) {
    start(true);
    focus_editor(true);
    EXPECT_EQ(notify("completed"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(server->notifications().empty());

    focus_editor(false);
    EXPECT_EQ(notify("completed"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(notify("needs_attention"), (Json{{"ok", nullptr}}));
    auto shown = server->notifications();
    ASSERT_EQ(shown.size(), 2u) << server->log();
    EXPECT_EQ(shown[0].summary, kTitle);
    EXPECT_EQ(shown[0].body, "AI 작업이 끝났습니다.");
    EXPECT_EQ(shown[1].summary, kTitle);
    EXPECT_EQ(shown[1].body, "AI 작업을 계속하려면 확인해 주세요.");
    // Each is a new notification, not a replacement of the one before.
    EXPECT_EQ(shown[0].replaces_id, 0u);
    EXPECT_EQ(shown[1].replaces_id, 0u);
    EXPECT_EQ(shown[0].app_name, kTitle);

    for (bool request : {true, false})
        EXPECT_EQ(call(*program, "agent_notification_permission", {{"request", request}}),
                  (Json{{"ok", true}}));
}

TEST_F(AgentNotifications, WithoutAServerTheCallFailsAndPermissionIsFalse) {
    start(false);
    focus_editor(false);
    EXPECT_EQ(notify("completed"), (Json{{"err", "데스크톱 알림 서비스에 연결할 수 없습니다."}}));
    EXPECT_EQ(call(*program, "agent_notification_permission", {{"request", true}}),
              (Json{{"ok", false}}));
}
