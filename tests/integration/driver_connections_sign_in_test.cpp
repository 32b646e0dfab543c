// The ChatGPT sign-in driven from outside the program: the headless driver
// pointed at the OAuth stand-in, with the test playing the user's browser on
// the address the driver asks the desktop to open.
#include <gtest/gtest.h>

#include "fake_oauth.hpp"
#include "loopback/callback.hpp"
#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;
using testing_support::DriverSession;

Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

}  // namespace

TEST(DriverConnectionsSignIn, TheChatgptSignInSavesTheConnectionWithItsGrantInTheKeyring) {
    testing_support::TempDir dir;
    fake_oauth::FakeOAuth oauth;
    oauth.set_chatgpt(fake_oauth::FakeOAuth::ChatgptReply{"app_one"});
    DriverSession driver({"--data-dir", (dir / "data").string(), "--memory-credentials",
                          "--record-opens", "--chatgpt-authorize", oauth.authorization_endpoint(),
                          "--chatgpt-token-endpoint", oauth.token_endpoint()});
    driver.send(cmd("ai_connection_sign_in_chatgpt"));
    std::string address = driver.next().at("opened").at("url").get<std::string>();
    ASSERT_TRUE(address.starts_with(oauth.authorization_endpoint() + "?")) << address;
    auto query = fake_oauth::query_of(address);
    EXPECT_EQ(query["redirect_uri"], "http://127.0.0.1:1455/auth/callback");
    EXPECT_EQ(query["agent_name_hint"], "Vellok Editor");

    auto visit = fake_oauth::visit(address);
    EXPECT_EQ(visit.status, 200);
    EXPECT_EQ(visit.body, loopback::callback_page(true));
    Json answer = driver.next_answer();
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["name"], "ChatGPT");
    EXPECT_EQ(answer["ok"]["kind"], "chatgpt");
    EXPECT_EQ(oauth.token_requests().back()["client_id"], "app_one");

    // The store lists it and holds no part of the grant.
    Json listed = driver.call(cmd("ai_connections"));
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["id"], answer["ok"]["id"]);
    auto stored = testing_support::read_file(dir / "data" / "ai-connections.json");
    EXPECT_NE(stored.find("ChatGPT"), std::string::npos);
    EXPECT_EQ(stored.find("r-signed-in"), std::string::npos);
    EXPECT_EQ(stored.find("app_one"), std::string::npos);
    EXPECT_EQ(driver.finish(), 0);
}
