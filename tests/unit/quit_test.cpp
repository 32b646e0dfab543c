/*
 * Drives the quit protocol against a recording host and checks the reply to each request and the
 * calls the host receives. Before guard_terminate attaches a host, the reply is now; afterwards it
 * depends on the close guard and on the reason for quitting. A session end answered with later
 * stays pending until quit_app or quit_cancelled settles it, or until the window given to the
 * constructor passes without close_request_seen. That window is watched by spawned work, so tests
 * with a short window call wait before they look at the outcome.
 */
#include "quit/quit.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

using namespace std::chrono_literals;
using quit::Reason;
using quit::Reply;

namespace {

// Records what the protocol asks of its host, in order.
class FakeHost : public quit::Host {
  public:
    // Returns a copy made under the lock, since spawned work may still be recording on a pool
    // thread.
    std::vector<std::string> calls() {
        std::lock_guard l(m_);
        return calls_;
    }
    void clear() {
        std::lock_guard l(m_);
        calls_.clear();
    }
    void emit_close_request() override { record("event"); }
    void delete_written_drafts() override { record("drafts"); }
    void install_update_on_quit() override { record("update"); }
    void settle_session_end(bool quit) override { record(quit ? "settle:yes" : "settle:no"); }
    void exit(int code) override { record("exit:" + std::to_string(code)); }
    // The work runs at once on the calling thread, so what it records is already in the list when
    // post_to_main returns.
    void post_to_main(std::function<void()> work) override { work(); }
    void spawn(std::function<void(std::stop_token)> work) override { pool_.spawn(std::move(work)); }
    // Returns once the spawned work has ended. Without it a test could read the calls before the
    // window has run out.
    void wait() { pool_.wait_idle(); }

  private:
    void record(std::string s) {
        std::lock_guard l(m_);
        calls_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> calls_;
    // Members are destroyed in reverse order, so the pool, declared last, goes before the lock and
    // the list its tasks write to.
    core::TaskPool pool_{{.name = "quit", .max_threads = 4}};
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(Quit, BeforeGuardIsInstalledQuitsAtOnce) {
    quit::Protocol p;
    // All three flags are set, yet the quit goes through: without a host there is no way to ask
    // the page.
    p.set_close_guard(true, true, true);
    EXPECT_EQ(p.should_terminate(Reason::ordinary), Reply::now);
}

TEST(Quit, DecisionTable) {
    struct Case {
        bool confirm, upload, tabs;
        Reason reason;
        Reply reply;
        bool event;
    };
    // An upload or open tabs hold back only an ordinary quit, while a required confirmation holds
    // back a session end too. The reply later belongs to that last case alone; a held ordinary
    // quit is cancelled and the page is asked instead.
    const Case cases[] = {
        {false, false, false, Reason::ordinary, Reply::now, false},
        {false, false, false, Reason::session_end, Reply::now, false},
        {false, true, false, Reason::ordinary, Reply::cancel, true},
        {false, false, true, Reason::ordinary, Reply::cancel, true},
        {false, true, false, Reason::session_end, Reply::now, false},
        {false, false, true, Reason::session_end, Reply::now, false},
        {true, false, false, Reason::ordinary, Reply::cancel, true},
        {true, false, false, Reason::session_end, Reply::later, true},
    };
    for (const auto& c : cases) {
        FakeHost host;
        // Ten minutes is far longer than the test runs, so no window can end and add a settle call
        // to the list.
        quit::Protocol p(10min);
        p.guard_terminate(host);
        p.set_close_guard(c.confirm, c.upload, c.tabs);
        EXPECT_EQ(p.should_terminate(c.reason), c.reply);
        // A quit that goes ahead does its cleaning up within should_terminate: drafts first, then
        // the update. A held one does neither and only sends the event.
        Calls want = c.event ? Calls{"event"} : Calls{"drafts", "update"};
        EXPECT_EQ(host.calls(), want);
        EXPECT_EQ(p.session_end_pending(), c.reply == Reply::later);
        p.quit_cancelled();  // releases the held session end before the host goes
    }
}

TEST(Quit, SilentPageGetsSessionEndRefusedAfterTheWindow) {
    FakeHost host;
    quit::Protocol p(30ms);
    p.guard_terminate(host);
    p.set_close_guard(true, false, false);
    EXPECT_EQ(p.should_terminate(Reason::session_end), Reply::later);
    host.wait();
    EXPECT_EQ(host.calls(), (Calls{"event", "settle:no"}));
    EXPECT_FALSE(p.session_end_pending());
}

TEST(Quit, AcknowledgedRequestWaitsForThePage) {
    FakeHost host;
    quit::Protocol p(30ms);
    p.guard_terminate(host);
    p.set_close_guard(true, false, false);
    p.should_terminate(Reason::session_end);
    // The acknowledgement stops the window from refusing the session end. From here the answer can
    // come only from the page.
    p.close_request_seen();
    host.wait();
    EXPECT_EQ(host.calls(), Calls{"event"});
    EXPECT_TRUE(p.session_end_pending());
    p.quit_app();
    // The session end is answered before exit, because a real exit would not return to do it.
    EXPECT_EQ(host.calls(), (Calls{"event", "drafts", "update", "settle:yes", "exit:0"}));
    // A later cancel finds nothing to answer.
    p.quit_cancelled();
    EXPECT_EQ(host.calls().size(), 5u);
}

TEST(Quit, CancelAnswersHeldSessionEndNo) {
    FakeHost host;
    quit::Protocol p(10min);
    p.guard_terminate(host);
    p.set_close_guard(true, false, false);
    p.should_terminate(Reason::session_end);
    p.close_request_seen();
    p.quit_cancelled();
    EXPECT_EQ(host.calls(), (Calls{"event", "settle:no"}));
    EXPECT_FALSE(p.session_end_pending());
}

TEST(Quit, TwoRequestsDuringSessionEndEachGetTheirCheck) {
    FakeHost host;
    quit::Protocol p(40ms);
    p.guard_terminate(host);
    p.set_close_guard(true, false, false);
    p.should_terminate(Reason::session_end);
    p.should_terminate(Reason::ordinary);  // starts its own check: a session end waits
    // Each request is counted, even while an earlier one is still open.
    EXPECT_EQ(p.close_requests(), 2u);
    p.close_request_seen();  // covers both
    host.wait();
    // Both windows have passed by now. Had the acknowledgement covered just one request, the other
    // would have recorded settle:no.
    EXPECT_EQ(host.calls(), (Calls{"event", "event"}));
    EXPECT_TRUE(p.session_end_pending());
}

TEST(Quit, UnacknowledgedSecondRequestIsAnsweredOnce) {
    FakeHost host;
    quit::Protocol p(30ms);
    p.guard_terminate(host);
    p.set_close_guard(true, false, false);
    p.should_terminate(Reason::session_end);
    p.should_terminate(Reason::session_end);
    host.wait();
    auto calls = host.calls();
    // Two windows run out at about the same time, but there is one held session end. The first to
    // settle it must leave nothing for the second.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "settle:no"), 1);
}

TEST(Quit, QuitCancelledWithoutSessionEndDoesNothing) {
    FakeHost host;
    quit::Protocol p;
    p.guard_terminate(host);
    p.quit_cancelled();
    EXPECT_TRUE(host.calls().empty());
}

TEST(Quit, PageLoadResetsTheGuard) {
    quit::Protocol p;
    p.set_close_guard(true, true, true);
    // The three flags are packed into one number: all set gives 7, none gives 0.
    EXPECT_EQ(p.close_guard(), 7);
    p.reset_guard();
    EXPECT_EQ(p.close_guard(), 0);
}

TEST(Quit, DecodingFailureLeavesGuardUnchanged) {
    quit::Protocol p;
    ipc::Registry registry;
    quit::register_commands(registry, p);
    core::TaskPool pool({.name = "t", .max_threads = 1});
    ipc::Dispatcher dispatcher(registry, pool);
    // The guard starts with the upload flag alone, which differs both from an empty guard and from
    // what the request asks for. A partly applied request would therefore show.
    p.set_close_guard(false, true, false);
    std::optional<ipc::Answer> out;
    ipc::Request r;
    r.name = "set_close_guard";
    r.payload = core::Json{{"confirmationRequired", true}, {"reopenTabs", true}};
    r.responder = ipc::Responder([&](ipc::Answer a) { out = std::move(a); });
    // True here does not mean that the command succeeded: the failure arrives through the
    // responder. The answer is checked with no wait, so it must have come before invoke returns.
    ASSERT_TRUE(dispatcher.invoke(r));
    ASSERT_TRUE(out && out->is_error());
    EXPECT_NE(out->json.get<std::string>().find("pendingUpload"), std::string::npos);
    EXPECT_NE(out->json.get<std::string>().find("set_close_guard"), std::string::npos);
    EXPECT_EQ(p.close_guard(), quit::kPendingUpload);
}
