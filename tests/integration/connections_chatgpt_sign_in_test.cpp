// The ChatGPT sign-in against the OAuth stand-in on port 1455: the
// authorization address, the client id handed back, the checks of the token
// reply, the grant kept only in the credential store and the access token
// cached; a busy port; a replaced sign-in.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account/failure.hpp"
#include "connections/only_latest.hpp"
#include "connections/sign_in.hpp"
#include "connections/tokens.hpp"
#include "fake_oauth.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using fake_oauth::Browser;
using Reply = fake_oauth::FakeOAuth::ChatgptReply;

class ChatgptSignIn : public ::testing::Test {
  protected:
    ChatgptSignIn() {
        connections::Settings s;
        s.openai_base = "https://api.example/v1";
        s.chatgpt_authorize = oauth.authorization_endpoint();
        s.chatgpt_token_endpoint = oauth.token_endpoint();
        s.chatgpt_placeholder_client = "vellok_editor_client";
        module = std::make_unique<connections::Module>(dir.path(), dir / "cache", store, tasks, s);
    }
    // Signs in on another thread, so the test can act while the sign-in waits for its redirect.
    // Every start goes through only_latest with the same key, which is how a second one cancels
    // the first.
    std::future<core::Result<connections::Connection>> start() {
        return std::async(std::launch::async, [this] {
            return connections::only_latest(connections::SIGN_IN, tasks,
                                            [this](std::stop_token stop) {
                                                return connections::sign_in_chatgpt(
                                                    *module, host, std::move(stop));
                                            },
                                            {});
        });
    }
    // Reads the store directly, so the tests see exactly what was saved. An empty optional means
    // there is no entry.
    std::optional<std::string> secret(const std::string& id) {
        return *store->read(connections::kService, "connection " + id);
    }

    fake_oauth::FakeOAuth oauth;
    Browser browser;
    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"chatgpt-test", 16}};
    core::TaskPool blocking{{"chatgpt-blocking", 4}};
    connections::SignInHost host{browser, blocking};
    std::unique_ptr<connections::Module> module;
};

// Three sign-ins in a row on one module: the first registers a client id, the second reuses it,
// and the third is handed another one and must change nothing.
TEST_F(ChatgptSignIn, AFirstSignInRegistersTheClientAndALaterOneKeepsIt) {
    oauth.set_chatgpt(Reply{"app_one"});
    auto first = start().get();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->name, "ChatGPT");
    auto authorize = oauth.authorizations().back();
    // With nothing stored yet, the address carries the placeholder client. The token request below
    // already uses app_one, so the id handed back takes over within the same sign-in.
    EXPECT_EQ(authorize["client_id"], "vellok_editor_client");
    EXPECT_EQ(authorize["agent_name_hint"], "Vellok Editor");
    EXPECT_EQ(authorize["redirect_uri"], "http://127.0.0.1:1455/auth/callback");
    EXPECT_TRUE(authorize["ext_agent_host_id"].starts_with("urn:uuid:"));
    EXPECT_EQ(oauth.token_requests().back()["client_id"], "app_one");
    EXPECT_EQ(secret(first->id), R"({"client":"app_one","refresh":"r-signed-in"})");
    // Looks through every regular file under the data directory, cache included, for the refresh
    // token, which may be in the credential store only.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file()) {
            EXPECT_EQ(testing_support::read_file(entry.path()).find("r-signed-in"),
                      std::string::npos);
        }
    EXPECT_EQ(browser.wait_visits(1)[0].body, loopback::callback_page(true));
    // The access token of the sign-in serves the first relay: no refresh.
    EXPECT_EQ(connections::chatgpt_access(*module, first->id, {}), "at-signed-in");
    EXPECT_EQ(oauth.refreshes(), 0);

    // A later sign-in sends the stored client id, no hint, and keeps the id.
    oauth.set_chatgpt(Reply{std::nullopt});
    // The reply hands back no client id this time. That is accepted because one is stored; the
    // same reply fails in TokenReplyChecks, where it comes on a first sign-in.
    auto second = start().get();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(oauth.authorizations().back()["client_id"], "app_one");
    EXPECT_EQ(oauth.authorizations().back().count("agent_name_hint"), 0u);

    // A different client id is refused and the grant stays.
    oauth.set_chatgpt(Reply{"app_two"});
    EXPECT_EQ(account::Failure::of(start().get().error()),
              account::Failure::make(401, "ChatGPT가 다른 앱 id를 돌려주었습니다."));
    EXPECT_EQ(secret(first->id), R"({"client":"app_one","refresh":"r-signed-in"})");
}

// Changes one part of the reply per case and checks three things together: the result, the page
// the browser gets, and whether a connection was written.
TEST_F(ChatgptSignIn, TokenReplyChecks) {
    const std::string nonce_text = "ChatGPT 로그인 응답을 확인하지 못했습니다.";
    const std::string scope_text =
        "ChatGPT 플랜 사용을 허용하지 않았습니다. 다시 로그인해 허용해 주세요.";
    struct Case {
        Reply reply;
        std::optional<account::Failure> expected;
    };
    // The scope is compared word by word. Words may be split by spaces or a tab, so the second
    // case passes, while a longer word that merely begins with the scope, as in the third, is
    // refused.
    const Case cases[] = {
        {{"app", false}, account::Failure::make(401, nonce_text)},
        {{"app", true, "openid chatgpt.tokens.use.direct\toffline_access"}, std::nullopt},
        {{"app", true, "chatgpt.tokens.use.directly"}, account::Failure::make(403, scope_text)},
        {{"app", true, std::nullopt}, account::Failure::make(403, scope_text)},
        {{"app", true, "chatgpt.tokens.use.direct", false},
         account::Failure::make(401, "ChatGPT 갱신 토큰을 받지 못했습니다.")},
        {{std::nullopt}, account::Failure::make(401, "ChatGPT 앱 등록을 마치지 못했습니다.")},
    };
    std::size_t visits = 0;
    for (const auto& c : cases) {
        // Makes each case a first sign-in again. Without it, the file left by the accepted second
        // case would break the check that a refused sign-in writes none.
        std::filesystem::remove(dir / "ai-connections.json");
        oauth.set_chatgpt(c.reply);
        auto answer = start().get();
        // Waits until the browser has made one visit more than in the last case, then takes the
        // newest page.
        auto page = browser.wait_visits(++visits).back().body;
        if (!c.expected) {
            EXPECT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(page, loopback::callback_page(true));
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(account::Failure::of(answer.error()), *c.expected);
        // The redirect itself was good in these cases, so the browser's page has to wait for the
        // checks of the token reply.
        EXPECT_EQ(page, loopback::callback_page(false));
        EXPECT_FALSE(std::filesystem::exists(dir / "ai-connections.json"));
    }
}

TEST_F(ChatgptSignIn, ARedirectOfAnotherSignInIsRefusedAndTheSignInKeepsWaiting) {
    oauth.set_chatgpt(Reply{"app"});
    browser.plan({Browser::Mode::wrong_state});
    auto pending = start();
    // Kept so the test can follow this sign-in's real address later, after the browser has brought
    // back a wrong one.
    auto address = browser.wait_opened(1)[0];
    // The redirect the browser brought back carries another sign-in's state;
    // one without any state comes straight to the listener.
    auto wrong = browser.wait_visits(1)[0];
    httplib::Client listener("127.0.0.1", connections::kChatgptPort);
    auto stateless = listener.Get("/auth/callback?code=c-1");
    // A failed connection gives no response and counts as 0, so the check fails without reading a
    // missing result.
    for (int status : {wrong.status, stateless ? stateless->status : 0}) EXPECT_EQ(status, 404);
    // A wait of zero only asks whether the sign-in has ended. Neither refused redirect may end it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(dir / "ai-connections.json"));
    // Nothing was traded for tokens on the refused redirect.
    EXPECT_TRUE(oauth.token_requests().empty());

    // The redirect of this sign-in still ends it.
    auto visit = fake_oauth::visit(address);
    EXPECT_EQ(visit.body, loopback::callback_page(true));
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(secret(answer->id), R"({"client":"app","refresh":"r-signed-in"})");
}

// First the test holds the port itself and the sign-in gives up. Then one sign-in holds it and has
// to release it to its successor.
TEST_F(ChatgptSignIn, ABusyPortAnswers409AndAReplacedSignInFreesIt) {
    {
        // Holds the port until the end of this block, so it is free again for the second half.
        auto held = loopback::Listener::bind(connections::kChatgptPort);
        ASSERT_TRUE(held);
        std::atomic<int> pauses{0};
        // Returns at once and counts, so the retries take no real time. The true tells the caller
        // to go on trying.
        host.sleep = [&](std::stop_token, std::chrono::milliseconds) {
            ++pauses;
            return true;
        };
        auto answer = start().get();
        EXPECT_EQ(account::Failure::of(answer.error()),
                  account::Failure::make(409,
                                         "1455번 포트를 다른 프로그램이 쓰고 있습니다. Codex "
                                         "같은 다른 앱의 로그인을 마친 뒤 다시 시도해 주세요."));
        // The port is tried again after each pause, and the 409 comes only after 20 of them.
        EXPECT_EQ(pauses, 20);
        // Puts the real pause back: the second sign-in below has to wait in earnest while the
        // first lets go of the port.
        host.sleep = [](std::stop_token stop, std::chrono::milliseconds d) {
            return core::sleep_for(stop, d);
        };
    }
    oauth.set_chatgpt(Reply{"app"});
    // The browser opens the address but never follows it, so the first sign-in can end only by
    // being replaced.
    browser.plan({Browser::Mode::ignore});
    auto first = start();
    // Once the address is open the first sign-in is under way and has the port, so the second
    // really meets it taken.
    browser.wait_opened(1);
    auto second = start();  // takes port 1455 once the first lets it go
    EXPECT_EQ(account::Failure::of(first.get().error()), account::Failure::make(499, "canceled"));
    EXPECT_TRUE(second.get());
    // The finished sign-in must release the port too, or this bind would fail.
    EXPECT_TRUE(loopback::Listener::bind(connections::kChatgptPort));
}

}  // namespace
