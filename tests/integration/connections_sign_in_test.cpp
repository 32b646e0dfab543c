// The OpenRouter sign-in against the OAuth stand-in, with a browser
// stand-in that follows the authorization address to the loopback
// listener; the one-at-a-time slot it runs in; the port binding attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account/failure.hpp"
#include "connections/only_latest.hpp"
#include "connections/sign_in.hpp"
#include "fake_oauth.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using fake_oauth::Browser;

// A sign-in opens an authorization address in the browser, waits on a loopback listener for the
// redirect, trades the code for a key and saves that as a connection. The tests start it on a
// thread of its own, because the call returns only when the sign-in has ended, and meanwhile
// script the peers, read the listener's port from the opened address or cancel. They then check
// the result, the page the browser got, the stored key and whether the port is free again. The
// port binding test calls bind directly.
class OpenRouterSignIn : public ::testing::Test {
  protected:
    OpenRouterSignIn() {
        connections::Settings s;
        s.openrouter_authorize = oauth.openrouter_authorize();
        s.openrouter_keys = oauth.openrouter_keys();
        module = std::make_unique<connections::Module>(dir.path(), dir / "cache", store, tasks, s);
    }

    // Starts one sign-in through the slot, as the command does.
    std::future<core::Result<connections::Connection>> start() {
        // launch::async forces a new thread; a deferred call would not run until get, and waiting
        // for the opened address before that would never end.
        return std::async(std::launch::async, [this] {
            return connections::only_latest(connections::SIGN_IN, tasks,
                                            [this](std::stop_token stop) {
                                                return connections::sign_in_openrouter(
                                                    *module, host, std::move(stop));
                                            },
                                            {});
        });
    }
    std::optional<std::string> key_of(const std::string& id) {
        return *store->read(connections::kService, "connection " + id);
    }
    // The port the listener of the `index`th opened address listened on.
    std::uint16_t listener_port(std::size_t index) {
        // Waits until index + 1 addresses have been opened, so the entry exists and that sign-in
        // is known to be running.
        auto callback = fake_oauth::query_of(browser.wait_opened(index + 1)[index])["callback_url"];
        auto port = callback.substr(callback.rfind(':') + 1);
        return static_cast<std::uint16_t>(std::stoi(port.substr(0, port.find('/'))));
    }

    fake_oauth::FakeOAuth oauth;
    Browser browser;
    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"sign-in-test", 16}};
    core::TaskPool blocking{{"sign-in-blocking", 4}};
    // Sign-ins use this same object, so a test changes its limit or sleep before it starts one.
    connections::SignInHost host{browser, blocking};
    std::unique_ptr<connections::Module> module;
};

TEST_F(OpenRouterSignIn, TheKeyBecomesTheOpenRouterConnectionsKey) {
    // The blanks and the newline around the key are trimmed before it is stored.
    oauth.script_key_reply(200, R"({"key":"  or-key-1 \n"})");
    auto first = start().get();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->name, "OpenRouter");
    EXPECT_EQ(key_of(first->id), "or-key-1");

    auto authorize = oauth.authorizations().back();
    EXPECT_EQ(authorize["key_label"], "Vellok Editor");
    EXPECT_EQ(authorize["code_challenge_method"], "S256");
    EXPECT_EQ(authorize["callback_url"],
              "http://localhost:" + std::to_string(listener_port(0)) + "/callback");
    auto visits = browser.wait_visits(1);
    EXPECT_EQ(visits[0].status, 200);
    EXPECT_EQ(visits[0].body, loopback::callback_page(true));

    // A second sign-in keeps the connection and replaces its key.
    oauth.script_key_reply(200, R"({"key":"or-key-2"})");
    auto second = start().get();
    ASSERT_TRUE(second);
    // The same id shows that the existing OpenRouter connection was found again instead of a
    // second one being added.
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(key_of(first->id), "or-key-2");
}

TEST_F(OpenRouterSignIn, RefusedKeysSaveNothingAndShowTheFailurePage) {
    struct Case {
        int status;
        std::string body;
        account::Failure expected;
    };
    // A bad status, a blank key, a missing field and an answer nested too deeply each have their
    // own error. In the last, 15 characters come before the brackets, so column 143 is the 128th
    // opening bracket: reading stops there, although a usable key came first.
    const Case cases[] = {
        {400, "{}",
         account::Failure::make(401, "OpenRouter 키를 받지 못했습니다(400 Bad Request).")},
        {200, R"({"key":"   "})", account::Failure::make(401, "OpenRouter 키를 받지 못했습니다.")},
        {200, R"({"nokey":1})", account::Failure::make(500, "missing field `key`")},
        // Nested past the bound, whatever else the answer holds.
        {200, R"({"key":"k","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         account::Failure::make(500, "recursion limit exceeded at line 1 column 143")},
    };
    std::size_t visit = 0;
    for (const auto& c : cases) {
        oauth.script_key_reply(c.status, c.body);
        auto answer = start().get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(account::Failure::of(answer.error()), c.expected);
        // Visits pile up over the cases, so each waits for one more. The failure page shows that
        // the browser is answered only after the key exchange, when the outcome is known.
        auto visits = browser.wait_visits(++visit);
        EXPECT_EQ(visits.back().body, loopback::callback_page(false));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ai-connections.json"));
}

TEST_F(OpenRouterSignIn, AnErrorRedirectAnswersItsText) {
    oauth.set_authorize_error("access_denied");
    EXPECT_EQ(account::Failure::of(start().get().error()),
              account::Failure::make(401, "브라우저에서 로그인을 취소했거나 허용하지 않았습니다."));
    // Only a denied access has a text of its own; another error code is quoted inside a general
    // message.
    oauth.set_authorize_error("server_error");
    EXPECT_EQ(account::Failure::of(start().get().error()),
              account::Failure::make(401, "로그인하지 못했습니다(server_error)."));
}

TEST_F(OpenRouterSignIn, ANewerSignInOrACancelEndsThePendingOneAndFreesItsPort) {
    connections::cancel_latest(connections::SIGN_IN);  // nothing runs: nothing happens
    // The browser opens both addresses but visits neither, so each sign-in stays pending until
    // something else ends it.
    browser.plan({Browser::Mode::ignore, Browser::Mode::ignore});
    auto first = start();
    // This also waits for the first sign-in to be running; otherwise the two threads could enter
    // the slot in either order.
    std::uint16_t first_port = listener_port(0);
    auto second = start();
    EXPECT_EQ(account::Failure::of(first.get().error()), account::Failure::make(499, "canceled"));
    // Binding the same port again works only if the ended sign-in has let go of its listener.
    EXPECT_TRUE(loopback::Listener::bind(first_port));

    std::uint16_t second_port = listener_port(1);
    connections::cancel_latest(connections::SIGN_IN);
    EXPECT_EQ(account::Failure::of(second.get().error()), account::Failure::make(499, "canceled"));
    EXPECT_TRUE(loopback::Listener::bind(second_port));
    EXPECT_FALSE(std::filesystem::exists(dir / "ai-connections.json"));
}

TEST_F(OpenRouterSignIn, NoVisitWithinTheLimitAnswers408) {
    browser.plan({Browser::Mode::ignore});
    // Shortened so the test need not wait; the message still speaks of five minutes because its
    // text does not follow the limit.
    host.limit = std::chrono::milliseconds(200);
    auto answer = start();
    std::uint16_t port = listener_port(0);
    EXPECT_EQ(account::Failure::of(answer.get().error()),
              account::Failure::make(
                  408, "로그인을 5분 안에 마치지 않아 멈췄습니다. 다시 시도해 주세요."));
    EXPECT_TRUE(loopback::Listener::bind(port));
}

TEST_F(OpenRouterSignIn, ABusyPortIsTriedTwentyTimes) {
    // Port 0 lets the system pick a free one. The listener has to live until the end of the test
    // to keep that port busy.
    auto held = loopback::Listener::bind(0);
    ASSERT_TRUE(held);
    std::atomic<int> pauses{0};
    // Counts the pauses instead of waiting; 20 of 100 ms would take two seconds. Returning true
    // lets the attempts go on.
    host.sleep = [&](std::stop_token, std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::milliseconds(100));
        ++pauses;
        return true;
    };
    auto bound = connections::bind(held->port(), host, {});
    ASSERT_FALSE(bound);
    EXPECT_EQ(account::Failure::of(bound.error()),
              account::Failure::make(409, std::to_string(held->port()) +
                                              "번 포트를 다른 프로그램이 쓰고 있습니다. Codex 같은 "
                                              "다른 앱의 로그인을 마친 뒤 다시 시도해 주세요."));
    EXPECT_EQ(pauses, 20);
}

}  // namespace
