// The page's own process dies under the window (a crash, or the system
// reclaiming memory): the page comes back, and the guard the dead page set
// no longer keeps the window from closing.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/program.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using window_testing::Program;
using window_testing::Session;

// The web content process WebKit started for the program.
pid_t web_process(pid_t program) {
    const std::set<int> pids = testing_support::pids_naming("WebKitWebProcess", program);
    return pids.empty() ? -1 : *pids.begin();
}

TEST(PageCrash, ThePageComesBackAndTheWindowStillCloses) {
    TempDir home;
    Session session(home.path());
    Program program(session, {});
    ASSERT_TRUE(program.page_ready()) << program.log();
    window_testing::XClient x(session.x.display());
    std::optional<unsigned long> w;
    ASSERT_TRUE(
        window_testing::eventually([&] { return (w = x.find("벨록 에디터")).has_value(); }));
    auto set = program.eval(
        "return await __sorrel.invoke('set_close_guard', "
        "{confirmationRequired: true, pendingUpload: false, reopenTabs: false});");
    ASSERT_TRUE(set) << set.error();

    pid_t page = web_process(program.process().pid());
    ASSERT_GT(page, 0);
    ASSERT_EQ(::kill(page, SIGKILL), 0);

    // A new page process serves the page again.
    EXPECT_TRUE(window_testing::eventually([&] {
        pid_t now = web_process(program.process().pid());
        if (now <= 0 || now == page) return false;
        auto alive = program.eval("return typeof standin === 'object';");
        return alive && *alive == true;
    })) << program.log();
    EXPECT_TRUE(program.process().running());

    // Nobody is left to answer a close request: the window closes at once.
    x.request_close(*w);
    EXPECT_EQ(program.process().wait(30s), 0) << program.log();
}

}  // namespace
