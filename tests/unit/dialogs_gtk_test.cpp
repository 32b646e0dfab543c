// The GTK panels where no display can be opened: they answer the failure text
// the page shows rather than hanging or crashing. No X server is started.
#include "platform/dialogs_gtk.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>

#include "core/main_thread.hpp"

namespace {

// Runs `work` on a thread of its own while this thread turns the main loop,
// where the panels are built.
template <class F>
auto on_task(F work) {
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    return result.get();
}

}  // namespace

TEST(GtkPanels, WithoutADisplayThePanelsSayTheSystemCouldNotShowThem) {
    core::main_thread::bind_current();
    platform::GtkDialogs dialogs;
    const std::string text = "시스템이 파일 창을 띄우지 못했습니다. 앱을 껐다 켠 뒤 시도해 주세요.";

    auto attach = on_task([&] { return dialogs.attachment_panel({}, {}); });
    ASSERT_TRUE(attach && !*attach);
    EXPECT_EQ(attach->error().message, text);

    auto save = on_task([&] { return dialogs.save_panel({"a", {{"HWP", "hwp"}}, 0}, {}); });
    ASSERT_TRUE(save && !*save);
    EXPECT_EQ(save->error().message, text);
}
