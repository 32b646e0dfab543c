// Google sign-in driven from outside the program: the headless driver pointed
// at a stand-in provider over HTTPS (its CA given to the driver) and at the
// fake backend, with the test playing the user's browser on the addresses
// the driver asks the desktop to open.
#include <gtest/gtest.h>

#include <optional>

#include "account/pb.hpp"
#include "fake_backend.hpp"
#include "fake_oauth.hpp"
#include "loopback/callback.hpp"
#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;
using testing_support::DriverSession;
using testing_support::write_file;

class DriverSignIn : public ::testing::Test {
  protected:
    DriverSignIn() {
        auto pki = fake_backend::make_test_pki();
        write_file(dir / "oauth-cert.pem", pki.server_cert_pem);
        write_file(dir / "oauth-key.pem", pki.server_key_pem);
        write_file(dir / "oauth-ca.pem", pki.ca_pem);
        write_file(dir / "backend-ca.pem", server.ca_pem());
        oauth.emplace(
            fake_oauth::Tls{(dir / "oauth-cert.pem").string(), (dir / "oauth-key.pem").string()});
    }

    std::vector<std::string> options() const {
        return {"--data-dir",
                (dir / "data").string(),
                "--memory-credentials",
                "--record-opens",
                "--backend",
                server.address(),
                "--backend-ca",
                (dir / "backend-ca.pem").string(),
                "--google-client-id",
                "driver-client",
                "--google-auth-endpoint",
                oauth->authorization_endpoint(),
                "--google-token-endpoint",
                oauth->token_endpoint(),
                "--google-ca",
                (dir / "oauth-ca.pem").string()};
    }

    // The address the driver next hands to the desktop's opener.
    static std::string opened(DriverSession& driver) {
        Json line = driver.next();
        return line.at("opened").at("url").get<std::string>();
    }

    static Json cmd(const std::string& name, Json args) {
        return Json{{"cmd", name}, {"args", std::move(args)}};
    }

    testing_support::TempDir dir;
    fake_backend::FakeBackend server;
    std::optional<fake_oauth::FakeOAuth> oauth;
};

}  // namespace

TEST_F(DriverSignIn, TheBrowserFlowAndASignOutWhilePendingRunFromOutside) {
    account::pb::Session session;
    session.set_token("session-1");
    session.mutable_account()->set_email("a@example.com");
    session.mutable_account()->set_app_account_token("owner-1");
    server.script("SignInWithGoogle", fake_backend::Reply::of(session));
    server.script("SignOut", fake_backend::Reply::of(account::pb::Empty{}));
    oauth->set_id_token("id-1");

    DriverSession driver(options());
    driver.send(cmd("account_sign_in", {{"provider", "google"}}));
    std::string address = opened(driver);
    EXPECT_TRUE(address.starts_with(oauth->authorization_endpoint() + "?")) << address;
    auto visit = fake_oauth::visit(address);
    EXPECT_EQ(visit.status, 200);
    EXPECT_EQ(visit.body, loopback::callback_page(true));
    EXPECT_EQ(driver.next(),
              (Json{{"ok", {{"email", "a@example.com"}, {"appAccountToken", "owner-1"}}}}));
    // The given client, and a code traded over HTTPS for the token the
    // backend got.
    ASSERT_EQ(oauth->authorizations().size(), 1u);
    EXPECT_EQ(oauth->authorizations()[0].at("client_id"), "driver-client");
    EXPECT_EQ(oauth->token_requests().size(), 1u);
    auto calls = server.calls("SignInWithGoogle");
    ASSERT_EQ(calls.size(), 1u);
    account::pb::GoogleSignInRequest request;
    ASSERT_TRUE(request.ParseFromString(calls[0].requests.at(0)));
    EXPECT_EQ(request.identity_token(), "id-1");

    // A second attempt that the user leaves in the browser, then a sign-out.
    driver.send(cmd("account_sign_in", {{"provider", "google"}}));
    opened(driver);
    driver.send(cmd("account_sign_out", {{"owner", "owner-1"}}));
    EXPECT_EQ(driver.next(), (Json{{"err", {{"status", 499}, {"message", "canceled"}}}}));
    EXPECT_EQ(driver.next(), (Json{{"ok", nullptr}}));
}
