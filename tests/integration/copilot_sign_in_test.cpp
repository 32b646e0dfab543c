// The GitHub device sign-in and the access tokens of Copilot connections,
// against a GitHub stand-in on loopback whose token endpoint answers one
// scripted reply per poll. Sleeps and the clock are the test's own: each
// sleep moves the clock on at once.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "account/failure.hpp"
#include "connections/copilot/sign_in.hpp"
#include "connections/only_latest.hpp"
#include "copilot_peers.hpp"
#include "platform/credential_store.hpp"
#include "platform/opener.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace copilot = connections::copilot;
using namespace std::chrono_literals;
using Reply = std::pair<int, std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kClient = "Iv1.0123456789abcdef";

// The status is 200 although the body holds an error, so the sign-in has to go by the body.
Reply pending() {
    return {200, R"({"error":"authorization_pending"})"};
}
// The extra text is spliced in before the closing brace and so has to begin with a comma, as in
// ,"expires_in":28800. Without it the reply has neither a lifetime nor a refresh token.
Reply granted(const std::string& extra = "") {
    return {200, R"({"access_token":"gho_1","token_type":"bearer")" + extra + "}"};
}

// Joins a loopback GitHub, a credential store in memory and a clock that only the test moves. A
// sleep of the sign-in adds its length to that clock and returns at once, and both the polling
// deadline and the token cache read the same clock, so minutes or hours of expiry pass without
// waiting.
class CopilotSignIn : public ::testing::Test {
  protected:
    CopilotSignIn() {
        // The settings have to be filled in before remake, which builds the module from them. A
        // test that changes them later calls remake again.
        settings.github_host = github.origin();
        settings.github_client_id = kClient;
        remake();
        // Records the sleep, moves the clock on by it and returns false once a stop is asked for.
        // The record is cut to whole seconds, so 1500 ms would be listed as 1 s, while the clock
        // moves by the full length.
        host.sleep = [this](std::stop_token stop, std::chrono::milliseconds d) {
            {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
                now_ += d;
            }
            return !stop.stop_requested();
        };
        host.now = [this] { return now(); };
        // The token cache is shared by all tests of the process, so it gets this test's clock and
        // is emptied of what an earlier test left.
        copilot::TOKENS.now = [this] { return now(); };
        if (auto held = copilot::TOKENS.lock({})) held->entries().clear();
    }
    // The clock given to the shared cache points into this object and must not outlive it.
    ~CopilotSignIn() override {
        copilot::TOKENS.now = [] { return Clock::now(); };
    }

    // Replaces the module but keeps the directory, the store and the task pool, so what they hold
    // carries over.
    void remake() {
        module =
            std::make_unique<connections::Module>(dir.path(), fs::path(), store, tasks, settings);
    }
    // Locked because the sign-in can run on another thread than the test, as it does where it is
    // canceled.
    Clock::time_point now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<std::chrono::seconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    core::Result<connections::Connection> sign_in() {
        return copilot::sign_in(*module, host,
                                [this](const core::Json& code) { codes.push_back(code); }, {});
    }
    // Reads the stored text straight from the credential store, so the tests compare exactly what
    // was written, nulls and key order included.
    std::optional<std::string> grant_of(const std::string& id) {
        return *store->read(connections::kService, "connection " + id);
    }
    // Saves a connection without a sign-in. The grant is stored as given, even one that cannot be
    // used, so a test can start from any stored state.
    std::string copilot_connection(const std::string& grant) {
        auto saved = connections::save(
            *module, {"", connections::Kind::copilot, "GitHub Copilot", "", nullptr}, grant);
        EXPECT_TRUE(saved);
        return saved->id;
    }

    copilot_peers::FakeGitHub github;
    testing_support::TempDir dir;
    connections::Settings settings;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"copilot-test", 16}};
    core::TaskPool blocking{{"copilot-blocking", 4}};
    platform::RecordingOpener browser;
    connections::SignInHost host{browser, blocking};
    // Declared after the directory, settings, store and pool it is built from, and so destroyed
    // before them.
    std::unique_ptr<connections::Module> module;
    std::vector<core::Json> codes;

  private:
    std::mutex mutex_;
    // A fixed start that has nothing to do with the real time. It moves only through the recorded
    // sleeps and advance.
    Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
    // Grows over the whole test and is never cleared, so a test with several sign-ins compares
    // only the part added by each.
    std::vector<std::chrono::seconds> sleeps_;
};

TEST_F(CopilotSignIn, TheGrantGoesToTheOneCopilotConnection) {
    github.set_device_reply(200, copilot_peers::device_reply(900, std::nullopt));
    github.script_token_replies(
        {pending(), granted(R"(,"refresh_token":"ghr_1","expires_in":28800)")});
    auto first = sign_in();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->name, "GitHub Copilot");
    EXPECT_EQ(first->kind, connections::Kind::copilot);
    EXPECT_EQ(first->id.size(), 16u);
    // With a refresh token in the reply only that token is stored. The access token is left out of
    // the store and lives in the cache.
    EXPECT_EQ(grant_of(first->id), R"({"refresh":"ghr_1","access":null})");
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].dump(),
              R"({"userCode":"ABCD-1234","verificationUri":"https://github.com/login/device"})");
    EXPECT_EQ(browser.calls().at(0).target, "https://github.com/login/device");
    // Without an interval GitHub is polled every 5 s, the first time too.
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::seconds>{5s, 5s}));
    EXPECT_EQ(github.device_requests().at(0),
              (copilot_peers::Form{{"client_id", kClient}, {"scope", "read:user"}}));
    EXPECT_EQ(
        github.token_requests().at(0),
        (copilot_peers::Form{{"client_id", kClient},
                             {"device_code", "dev-1"},
                             {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
    // The new token is cached: no refresh for it.
    auto token = copilot::access(*module, first->id, {});
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "gho_1");
    EXPECT_EQ(github.refreshes(), 0);

    // This reply has no refresh token, so the access token itself has to be stored. The second
    // sign-in keeps the id and replaces the grant instead of adding a connection.
    github.script_token_replies({granted()});
    auto second = sign_in();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(grant_of(first->id), R"({"refresh":null,"access":"gho_1"})");
    auto list = connections::load(*module);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
}

TEST_F(CopilotSignIn, ThePollFollowsTheIntervalGitHubAsksFor) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> interval;
        std::vector<Reply> replies;
        // One sleep comes before each poll, so a case lists as many sleeps as replies.
        std::vector<std::chrono::seconds> sleeps;
    };
    const Reply slow_down{200, R"({"error":"slow_down"})"};
    const Reply slow_down_12{200, R"({"error":"slow_down","interval":12})"};
    // Traced from the default of 5 s, each plain slow_down adds 5: 5, 10, 15. A slow_down that
    // names 12 sets the interval to 12 and adds nothing. Zero is raised to 1 s, and 2^62 is cut to
    // 300 s, which still leaves the poll within the code's 900 s.
    const Case cases[] = {
        {"zero is one second", 0, {pending(), granted()}, {1s, 1s}},
        {"slow_down adds 5 s", std::nullopt, {slow_down, slow_down, granted()}, {5s, 10s, 15s}},
        {"slow_down with an interval sets it", 5, {slow_down_12, granted()}, {5s, 12s}},
        {"a huge interval is capped", 1ull << 62, {granted()}, {300s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = sleeps().size();
        github.set_device_reply(200, copilot_peers::device_reply(900, c.interval));
        github.script_token_replies(c.replies);
        ASSERT_TRUE(sign_in());
        auto all = sleeps();
        EXPECT_EQ(std::vector<std::chrono::seconds>(all.begin() + before, all.end()), c.sleeps);
    }
}

TEST_F(CopilotSignIn, FailedPollsEndTheSignInAfterAMinuteOfThem) {
    const Reply broken{200, "not json"};
    // Valid but for the repeated member. It counts as a failed poll, not as either of the two
    // errors it names.
    const Reply repeated{200, R"({"error":"authorization_pending","error":"slow_down"})"};
    // 5 s: eleven failures are retried, a parsed reply resets the count, and
    // the twelfth failure in a row ends it.
    std::vector<Reply> replies(11, broken);
    // Without the reset by this reply the next failure would be the twelfth in a row and end the
    // sign-in there.
    replies.push_back(pending());
    replies.insert(replies.end(), 11, repeated);
    // The last failure is an HTTP error and the ones before it are unreadable bodies: they all
    // count alike.
    replies.push_back({503, "unavailable"});
    github.set_device_reply(200, copilot_peers::device_reply(900, 5));
    github.script_token_replies(replies);
    auto failed = sign_in();
    ASSERT_FALSE(failed);
    EXPECT_EQ(account::Failure::of(failed.error()).status, 502);
    EXPECT_EQ(failed.error().message, copilot::kUnreachableText);
    // 11 failures, 1 pending, 11 failures and the last one make 24 polls. At 5 s each, twelve
    // failures in a row span the minute.
    EXPECT_EQ(github.token_requests().size(), 24u);

    // 30 s: the second failure in a row ends it.
    github.set_device_reply(200, copilot_peers::device_reply(900, 30));
    // Two failures 30 s apart fill the same minute, so the grant behind them is never fetched and
    // the total goes from 24 to 26.
    github.script_token_replies({broken, broken, granted()});
    auto again = sign_in();
    ASSERT_FALSE(again);
    EXPECT_EQ(github.token_requests().size(), 26u);
}

TEST_F(CopilotSignIn, RefusalsAndExpiryAnswerTheirOwnFailures) {
    struct Case {
        std::string name;
        std::uint64_t expires_in;
        std::vector<Reply> replies;
        std::uint16_t status;
        std::string message;
    };
    // Only the exact lower-case codes have their own texts: Access_Denied falls to the general
    // message. That message shows the description if there is one, else the code, else nothing
    // between the parentheses. A status of 400 does not keep the body from being read.
    const Case cases[] = {
        {"access_denied",
         900,
         {{200, R"({"error":"access_denied"})"}},
         401,
         std::string(copilot::kDeniedText)},
        {"expired_token",
         900,
         {{400, R"({"error":"expired_token"})"}},
         408,
         std::string(copilot::kExpiredText)},
        {"another error",
         900,
         {{400, R"({"error":"incorrect_device_code","error_description":"bad code"})"}},
         401,
         "GitHub에 로그인하지 못했습니다(bad code)."},
        {"an error code alone",
         900,
         {{400, R"({"error":"Access_Denied"})"}},
         401,
         "GitHub에 로그인하지 못했습니다(Access_Denied)."},
        {"neither token nor error", 900, {{200, "{}"}}, 401, "GitHub에 로그인하지 못했습니다()."},
        // The code expires during the first sleep: that poll still happens.
        {"deadline", 7, {pending(), pending()}, 408, std::string(copilot::kExpiredText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = github.token_requests().size();
        github.set_device_reply(200, copilot_peers::device_reply(c.expires_in, 5));
        github.script_token_replies(c.replies);
        auto failed = sign_in();
        ASSERT_FALSE(failed);
        EXPECT_EQ(account::Failure::of(failed.error()).status, c.status);
        EXPECT_EQ(failed.error().message, c.message);
        // With 7 s of life and 5 s between polls, the polls fall at 5 s and 10 s. The second is
        // past the expiry and is still made, and then the sign-in ends with 408. The other cases
        // end at their first reply.
        EXPECT_EQ(github.token_requests().size() - before, c.name == "deadline" ? 2u : 1u);
    }
    // None of the failed sign-ins may leave a connection behind.
    auto list = connections::load(*module);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(CopilotSignIn, ADeviceCodeReplyThatIsNoDeviceCodeIsRefused) {
    // The bodies are no JSON, a repeated device_code and a missing user_code. All come with status
    // 200, so the refusal has to rest on the body.
    for (
        const std::string& body :
        {std::string("<html>rate limited</html>"),
         std::string(
             R"({"device_code":"a","device_code":"b","user_code":"U","verification_uri":"v","expires_in":9})"),
         std::string(R"({"device_code":"a","verification_uri":"v","expires_in":9})")}) {
        SCOPED_TRACE(body);
        github.set_device_reply(200, body);
        auto failed = sign_in();
        ASSERT_FALSE(failed);
        EXPECT_EQ(account::Failure::of(failed.error()).status, 502);
        EXPECT_EQ(failed.error().message, copilot::kNoCodeText);
    }
    EXPECT_TRUE(github.token_requests().empty());
}

TEST_F(CopilotSignIn, WithoutAClientIdNothingIsAsked) {
    settings.github_client_id.clear();
    // The module was built with the old settings, so clearing the id takes effect only through a
    // new one.
    remake();
    auto failed = sign_in();
    ASSERT_FALSE(failed);
    EXPECT_EQ(account::Failure::of(failed.error()).status, 412);
    EXPECT_TRUE(github.device_requests().empty());
}

TEST_F(CopilotSignIn, TheSignInCancelCommandStopsThePoll) {
    // A real sleep that a stop can interrupt. The fixture's own returns at once and would leave no
    // wait for the cancel to cut short.
    host.sleep = [](std::stop_token stop, std::chrono::milliseconds d) {
        return core::sleep_for(stop, d);
    };
    // Set when the user code is handed over, which shows that the sign-in is under way. A cancel
    // before that could find nothing to stop.
    std::atomic<bool> code_sent{false};
    auto call = std::async(std::launch::async, [&] {
        return connections::only_latest(connections::SIGN_IN, tasks,
                                        [&](std::stop_token stop) {
                                            return copilot::sign_in(
                                                *module, host,
                                                [&](const core::Json&) { code_sent = true; }, stop);
                                        },
                                        {});
    });
    while (!code_sent) std::this_thread::sleep_for(5ms);
    connections::cancel_latest(connections::SIGN_IN);
    auto done = call.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(account::Failure::of(done.error()).status, 499);
    EXPECT_EQ(done.error().message, "canceled");
    auto list = connections::load(*module);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(CopilotSignIn, RefreshedTokensLiveByTheLifetimeRule) {
    struct Case {
        std::string expires;  // the reply's expires_in member, or nothing
        std::chrono::seconds lifetime;
    };
    // 28800 s are kept for 25200, an hour less. Taking an hour from 3000 would leave nothing, so
    // the lifetime is the minimum of 60 s. Without expires_in the result is the same as for 28800.
    const Case cases[] = {
        {R"(,"expires_in":28800)", 25200s}, {R"(,"expires_in":3000)", 60s}, {"", 25200s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expires);
        if (auto held = copilot::TOKENS.lock({})) held->entries().clear();
        auto id = copilot_connection(R"({"refresh":"ghr_0","access":null})");
        int before = github.refreshes();
        github.script_token_replies({granted(c.expires), granted(c.expires)});
        ASSERT_TRUE(copilot::access(*module, id, {}));
        // One second short of the lifetime the cached token still serves. At exactly the lifetime,
        // one second later, it no longer does: for 3000 that is 59 s and 60 s.
        advance(c.lifetime - 1s);
        ASSERT_TRUE(copilot::access(*module, id, {}));
        EXPECT_EQ(github.refreshes() - before, 1);
        advance(1s);
        ASSERT_TRUE(copilot::access(*module, id, {}));
        EXPECT_EQ(github.refreshes() - before, 2);
    }
    EXPECT_EQ(github.token_requests().at(0), (copilot_peers::Form{{"client_id", kClient},
                                                                  {"grant_type", "refresh_token"},
                                                                  {"refresh_token", "ghr_0"}}));
}

TEST_F(CopilotSignIn, AStoredAccessTokenIsUsedWithoutAsking) {
    // The unknown member must not make the grant unusable.
    auto id = copilot_connection(R"({"refresh":null,"access":"gho_fixed","later":1})");
    for (int i = 0; i < 2; ++i) {
        auto token = copilot::access(*module, id, {});
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, "gho_fixed");
    }
    EXPECT_EQ(github.refreshes(), 0);
}

TEST_F(CopilotSignIn, ARotatedRefreshTokenReplacesTheStoredGrant) {
    auto id = copilot_connection(R"({"refresh":"ghr_0","access":null})");
    github.script_token_replies({granted(R"(,"refresh_token":"ghr_1")")});
    ASSERT_TRUE(copilot::access(*module, id, {}));
    EXPECT_EQ(grant_of(id), R"({"refresh":"ghr_1","access":null})");

    auto other = copilot_connection(R"({"refresh":"ghr_9","access":null})");
    // No new refresh token comes with this reply, so the stored one has to stay. Writing the
    // missing value over it would lose the only means to refresh.
    github.script_token_replies({granted()});
    ASSERT_TRUE(copilot::access(*module, other, {}));
    EXPECT_EQ(grant_of(other), R"({"refresh":"ghr_9","access":null})");
}

TEST_F(CopilotSignIn, UnusableGrantsAndRefusedRefreshesAnswerTheirFailures) {
    struct Case {
        std::string name;
        std::optional<std::string> grant;
        // Empty where the grant has nothing to refresh with and is refused without asking GitHub.
        std::optional<Reply> reply;
        std::uint16_t status;
        std::string message;
    };
    const std::string again(copilot::kSignInAgainText);
    const std::string refresh = R"({"refresh":"ghr_0","access":null})";
    // Only bad_refresh_token asks for a new sign-in, as another error may pass. A reply that
    // cannot be read keeps its own status if that is an error, 500 here, but a 200 cannot stand
    // for a failure and becomes 502.
    const Case cases[] = {
        {"both null", R"({"refresh":null,"access":null})", std::nullopt, 401, again},
        {"not json", "ghr_plain", std::nullopt, 401, again},
        {"bad_refresh_token", refresh, Reply{200, R"({"error":"bad_refresh_token"})"}, 401, again},
        {"another error", refresh, Reply{200, R"({"error":"server_error"})"}, 502,
         std::string(copilot::kRefreshFailedText)},
        {"no reply, 2xx", refresh, Reply{200, "<html>"}, 502,
         "GitHub가 응답하지 않았습니다(200 OK)."},
        {"no reply, 500", refresh, Reply{500, "<html>"}, 500,
         "GitHub가 응답하지 않았습니다(500 Internal Server Error)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = copilot_connection(*c.grant);
        if (c.reply) github.script_token_replies({*c.reply});
        auto token = copilot::access(*module, id, {});
        ASSERT_FALSE(token);
        EXPECT_EQ(account::Failure::of(token.error()).status, c.status);
        EXPECT_EQ(token.error().message, c.message);
    }
    // Has the 16 characters of a real id but belongs to no saved connection, which is answered
    // with 401 like an unusable grant.
    auto missing = copilot::access(*module, "0123456789abcdef", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(account::Failure::of(missing.error()).status, 401);
}

}  // namespace
