// Signing in end to end: the command through the dispatcher, the browser
// stand-in following the real authorization redirect of the fake OAuth
// provider to the real loopback listener, the token exchange, and the fake
// backend's SignInWithGoogle.
#include <future>
#include <latch>
#include <mutex>

#include "account/sign_in.hpp"
#include "account_harness.hpp"
#include "apple_sign_in/apple_sign_in.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "fake_oauth.hpp"
#include "loopback/callback.hpp"

namespace {

using account_testing::Json;
using fake_oauth::Browser;

// Adds the sign-in command to the harness's registry and plays both outside parties: the OAuth
// provider and the browser that follows its redirect. Tests start a sign-in, hold it at a chosen
// point with a browser plan or a latch in the backend's reply, then check the answer, the stored
// token and the page the browser received. Log lines are collected throughout and searched for
// secrets at the end. The members here are destroyed before the harness's task pools, so TearDown
// has to drain the pools while these members still exist.
class SignInTest : public account_testing::Harness {
  protected:
    // The limit is how long the browser's page waits for the sign-in's result; a subclass shortens
    // it to make the page give up first.
    explicit SignInTest(std::chrono::milliseconds page_limit = account::kResultPageLimit) {
        settings.client_id = "client-1.apps.example";
        settings.client_secret = "desktop-secret";
        settings.authorization_endpoint = oauth.authorization_endpoint();
        settings.token_endpoint = oauth.token_endpoint();
        account::register_sign_in(registry, module,
                                  {tasks, blocking, browser, settings, page_limit});
        // The sink is global and captures this fixture, so it must be removed before the fixture
        // goes away; TearDown does that.
        core::log::set_sink(
            [this](core::log::Level, std::string_view target, std::string_view text) {
                // Tasks log from pool threads, so appends need the lock.
                std::lock_guard lock(log_mutex);
                logged.push_back(std::string(target) + ": " + std::string(text));
            });
    }
    // Order matters: the pools go idle first, then the sink is removed, and only then are the
    // lines read. The loop takes no lock, which works only because nothing appends by that time.
    void TearDown() override {
        tasks.wait_idle();
        blocking.wait_idle();
        core::log::set_sink(nullptr);
        // No secret of any sign-in reaches a log line.
        for (const auto& line : logged)
            for (const char* secret :
                 {"google-id-token", "session-1", "session-2", "desktop-secret"})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    std::future<std::string> sign_in_later(std::string provider = "google") {
        // run() blocks until the command answers, so it needs a thread of its own. With
        // launch::async it starts right away; a deferred start would wait for get(), and tests
        // waiting for the browser to open would see nothing. The future's destructor also waits
        // for the command to finish.
        return std::async(std::launch::async, [this, provider] {
            return run("account_sign_in", {{"provider", provider}});
        });
    }
    static fake_backend::Reply session_reply(const std::string& token, const std::string& owner) {
        account::pb::Session session;
        session.set_token(token);
        session.mutable_account()->set_email("a@example.com");
        session.mutable_account()->set_app_account_token(owner);
        return fake_backend::Reply::of(session);
    }
    static std::string account_json(const std::string& owner) {
        return R"({"ok":{"email":"a@example.com","appAccountToken":")" + owner + "\"}}";
    }
    static std::string failure_json(int status, const std::string& message) {
        return core::dump_json(Json{{"err", {{"status", status}, {"message", message}}}});
    }

    fake_oauth::FakeOAuth oauth;
    Browser browser;
    google_sign_in::Settings settings;
    std::mutex log_mutex;
    std::vector<std::string> logged;
};

TEST_F(SignInTest, GoogleSignInGivesTheBackendTheIdentityTokenAndTheNonceBehindItsHash) {
    oauth.set_id_token("google-id-token");
    server.script("SignInWithGoogle", session_reply("session-1", "owner-1"));

    EXPECT_EQ(run("account_sign_in", {{"provider", "google"}}), account_json("owner-1"));

    // The authorization request: code flow with PKCE, our client, a loopback
    // redirect, and the hashed nonce.
    auto authorizations = oauth.authorizations();
    ASSERT_EQ(authorizations.size(), 1u);
    auto& authorize = authorizations[0];
    EXPECT_EQ(authorize["response_type"], "code");
    EXPECT_EQ(authorize["client_id"], "client-1.apps.example");
    EXPECT_EQ(authorize["scope"], "openid email");
    EXPECT_EQ(authorize["code_challenge_method"], "S256");
    EXPECT_TRUE(authorize["redirect_uri"].starts_with("http://127.0.0.1:"));
    // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits each,
    // rounded up.
    EXPECT_EQ(authorize["state"].size(), 43u);

    // The code went back with the verifier (the provider checked it against
    // the challenge before it issued the token) and the client's settings.
    auto exchanges = oauth.token_requests();
    ASSERT_EQ(exchanges.size(), 1u);
    // OAuth requires the exchange to repeat the redirect address of the authorization request.
    EXPECT_EQ(exchanges[0]["redirect_uri"], authorize["redirect_uri"]);
    EXPECT_EQ(exchanges[0]["client_secret"], "desktop-secret");

    // The backend: the identity token and the raw nonce, without a bearer.
    auto calls = server.calls("SignInWithGoogle");
    ASSERT_EQ(calls.size(), 1u);
    account::pb::GoogleSignInRequest request;
    ASSERT_TRUE(request.ParseFromString(calls[0].requests.at(0)));
    EXPECT_EQ(request.identity_token(), "google-id-token");
    EXPECT_EQ(request.nonce().size(), 43u);
    EXPECT_EQ(request.nonce().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The provider sees only the SHA-256 hex of the nonce, and the backend gets the nonce itself.
    // Swapping the two would break the match between the identity token and the request.
    EXPECT_EQ(core::sha256_hex(request.nonce()), authorize["nonce"]);
    EXPECT_TRUE(calls[0].values("authorization").empty());
    EXPECT_FALSE(calls[0].deadline);

    // Stored, with its owner known without a Me call.
    EXPECT_EQ(stored(), "session-1");
    EXPECT_EQ(module.session.remembered_owner("session-1"), "owner-1");
    EXPECT_TRUE(server.calls("Me").empty());

    // The browser was told it worked, with a length in bytes.
    auto visits = browser.wait_visits(1);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].status, 200);
    EXPECT_EQ(std::stoul(visits[0].headers.find("Content-Length")->second), visits[0].body.size());
    EXPECT_EQ(visits[0].body, loopback::callback_page(true));
}

TEST_F(SignInTest, ANewerSignInCancelsTheOneStillInTheBrowser) {
    // The first page opened is left alone and the second follows its redirect, so the first
    // attempt stays pending until something cancels it.
    browser.plan({Browser::Mode::ignore, Browser::Mode::follow});
    server.script("SignInWithGoogle", session_reply("session-2", "owner-2"));

    auto first = sign_in_later();
    // Without this wait the second sign-in could overtake the first, and the plan's two modes
    // would go to the wrong attempts.
    browser.wait_opened(1);
    EXPECT_EQ(run("account_sign_in", {{"provider", "google"}}), account_json("owner-2"));
    EXPECT_EQ(first.get(), failure_json(499, "canceled"));
    EXPECT_EQ(stored(), "session-2");

    // The aborted attempt's listener is gone with it: its redirect reaches
    // nobody.
    auto first_redirect = fake_oauth::query_of(browser.wait_opened(2)[0])["redirect_uri"];
    // The text after the last colon is the port followed by the path, such as "51000/callback";
    // stoi reads the digits and stops at the slash.
    auto port = std::stoi(first_redirect.substr(first_redirect.rfind(':') + 1));
    httplib::Client late("127.0.0.1", port);
    EXPECT_FALSE(late.Get("/callback?state=x&code=y"));
}

TEST_F(SignInTest, SignOutDuringASignInCancelsItAndTheSessionIssuedLaterIsNotStored) {
    std::latch signed_out(1);
    auto reply = session_reply("late-session", "owner-3");
    // Holds the backend's reply until the sign-out has been answered, so the session is issued to
    // an attempt that is already canceled.
    reply.before = [&] { signed_out.wait(); };
    server.script("SignInWithGoogle", reply);

    auto pending = sign_in_later();
    // The sign-out must come after the request has reached the backend; earlier, it would cancel
    // the attempt in an earlier phase.
    ASSERT_TRUE(server.wait_for([](auto& log) { return !log.empty(); }));
    EXPECT_EQ(run("account_sign_out", {{"owner", "owner-3"}}), R"({"ok":null})");
    EXPECT_EQ(pending.get(), failure_json(499, "canceled"));

    signed_out.count_down();  // the backend issues the session now
    // A log of one entry also shows that the sign-out made no backend call: no token was stored.
    // Waiting for the call to end matters, because the store is empty before that whatever
    // happens.
    ASSERT_TRUE(server.wait_for([](auto& log) { return log.size() == 1 && log[0].done; }));
    EXPECT_EQ(stored(), std::nullopt);
    // The browser, back from Google, learns that it did not work.
    EXPECT_EQ(browser.wait_visits(1).at(0).body, loopback::callback_page(false));
}

TEST_F(SignInTest, ASessionArrivingAfterTheEpochMovedIsNotStored) {
    // An account deletion moves the epoch without aborting the attempt: its
    // session comes back and finds it is nobody's.
    store("old-session");
    std::latch deleted(1);
    auto reply = session_reply("new-session", "owner-4");
    reply.before = [&] { deleted.wait(); };
    server.script("SignInWithGoogle", reply);
    // Makes owner-0 the account of the old session, the owner the deletion names.
    server.script("Me", account_reply("owner-0"));
    server.set_default("DeleteAccount", fake_backend::Reply::of(account::pb::Empty{}));

    auto pending = sign_in_later();
    ASSERT_TRUE(server.wait_for([](auto& log) { return !log.empty(); }));
    EXPECT_EQ(run("account_delete", {{"owner", "owner-0"}}), R"({"ok":null})");
    deleted.count_down();
    // The answer is 409 and not 499: the attempt ran to its end and was turned down when its
    // session came to be stored.
    EXPECT_EQ(pending.get(), failure_json(409, "account changed"));
    // Covers both tokens: the deletion removed the old one and the new one was not written.
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(browser.wait_visits(1).at(0).body, loopback::callback_page(false));
}

TEST_F(SignInTest, WhatTheBrowserRedirectReportsDecidesTheFailure) {
    struct Case {
        std::string error;
        std::string answer;
    };
    const Case cases[] = {
        {"access_denied", failure_json(499, "canceled")},
        {"server_error", failure_json(500, "server_error")},
    };
    // The browser keeps its visits across cases, so the loop waits for one visit, then two, and
    // the last one belongs to the current case.
    std::size_t visited = 0;
    for (const auto& c : cases) {
        oauth.set_authorize_error(c.error);
        EXPECT_EQ(run("account_sign_in", {{"provider", "google"}}), c.answer);
        auto visits = browser.wait_visits(++visited);
        EXPECT_EQ(visits.back().body, loopback::callback_page(false)) << c.error;
    }
    // An error in the redirect ends the attempt before any code is exchanged and before the
    // backend hears of it.
    EXPECT_TRUE(oauth.token_requests().empty());
    EXPECT_TRUE(server.calls().empty());
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SignInTest, ABackendRefusalIsTheAnswerAndNothingIsStored) {
    // gRPC status 16 is answered as HTTP 401, with the gRPC name alongside.
    server.script("SignInWithGoogle", fake_backend::Reply::status(16, "bad token"));
    EXPECT_EQ(run("account_sign_in", {{"provider", "google"}}),
              R"({"err":{"status":401,"message":"bad token","grpc":"Unauthenticated"}})");
    // The call succeeds here, but the session is empty; a session without an account must count as
    // a failure.
    server.script("SignInWithGoogle", fake_backend::Reply::of(account::pb::Session{}));
    EXPECT_EQ(run("account_sign_in", {{"provider", "google"}}),
              failure_json(500, "no account in session"));
    EXPECT_EQ(stored(), std::nullopt);
    // Google gave its token both times; the browser still hears of the failure.
    for (const auto& visit : browser.wait_visits(2))
        EXPECT_EQ(visit.body, loopback::callback_page(false));
}

// The browser's page may wait 60 s; here a few milliseconds, so the backend
// outlasts it.
class SlowBackendSignInTest : public SignInTest {
  protected:
    SlowBackendSignInTest() : SignInTest(std::chrono::milliseconds(50)) {}
};

TEST_F(SlowBackendSignInTest, TheBrowserGetsTheFailurePageWhenTheSignInOutlastsItsWait) {
    std::latch browser_done(1);
    auto reply = session_reply("session-5", "owner-5");
    reply.before = [&] { browser_done.wait(); };
    server.script("SignInWithGoogle", reply);

    auto pending = sign_in_later();
    // The backend is still held by the latch when this visit arrives, so the page can only have
    // come from the 50 ms limit. Releasing the latch earlier would let the success page win.
    EXPECT_EQ(browser.wait_visits(1).at(0).body, loopback::callback_page(false));
    browser_done.count_down();
    // The sign-in itself goes on and is kept.
    EXPECT_EQ(pending.get(), account_json("owner-5"));
    EXPECT_EQ(stored(), "session-5");
}

TEST_F(SignInTest, AppleAndUnknownProvidersAnswerAtOnceYetCancelTheRunningAttempt) {
    browser.plan({Browser::Mode::ignore});
    auto pending = sign_in_later();
    browser.wait_opened(1);
    // The capital letter makes this provider unknown, since names are compared exactly. The
    // request is refused, yet the attempt already waiting in the browser is canceled.
    EXPECT_EQ(run("account_sign_in", {{"provider", "Google"}}),
              failure_json(400, "unknown provider"));
    EXPECT_EQ(pending.get(), failure_json(499, "canceled"));
    EXPECT_EQ(run("account_sign_in", {{"provider", "apple"}}),
              failure_json(501, "이 컴퓨터에서는 Apple 로그인을 지원하지 않습니다."));
    EXPECT_TRUE(server.calls().empty());
}

class UnconfiguredSignInTest : public account_testing::Harness {
  protected:
    UnconfiguredSignInTest() {
        // The empty settings leave the client unconfigured, which has to be noticed before a page
        // is opened.
        account::register_sign_in(registry, module, {tasks, blocking, opener, {}});
    }
    platform::RecordingOpener opener;
};

TEST_F(UnconfiguredSignInTest, GoogleWithoutClientSettingsAnswers412AndOpensNothing) {
    EXPECT_EQ(run("account_sign_in", {{"provider", "google"}}),
              R"({"err":{"status":412,"message":"Google 로그인 설정을 불러오지 못했습니다."}})");
    EXPECT_TRUE(opener.calls().empty());
    EXPECT_TRUE(server.calls().empty());
}

}  // namespace
