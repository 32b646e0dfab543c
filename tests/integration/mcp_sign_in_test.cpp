// Signing in to an MCP server against the official SDK's OAuth router
// (metadata, registration, authorize, token) with bearer-protected tools,
// the browser played by fake_oauth::Browser and the sign-ins kept in a real
// Secret Service (gnome-keyring on a private session bus).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "core/url.hpp"
#include "fake_oauth.hpp"
#include "keyring_session.hpp"
#include "mcp/commands.hpp"
#include "mcp/failures.hpp"
#include "mcp/keychain.hpp"
#include "mcp/sign_in.hpp"
#include "mcp/tools.hpp"
#include "mcp_peer.hpp"
#include "platform/credential_store.hpp"
#include "support/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepting(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket, so this is true even before the
    // listener accepts the connection. No bytes are sent.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The keyring and the peer serve the whole suite, while the folder, browser, pool and module are
// new for each test. The peer's counters therefore carry over, and tests compare them with a count
// taken beforehand.
class McpSignInTest : public ::testing::Test {
  protected:
    // One keyring for the suite: the program's store stays connected to the
    // session bus it first met.
    static void SetUpTestSuite() {
        // The keyring must stand before the first SetUp opens the credential store.
        keyring_ = new account_testing::KeyringSession();
        peer_ = new mcp_testing::McpPeer();
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete keyring_;
    }

    void SetUp() override {
        // The folder belongs to this test, but the store reaches the shared keyring, so stored
        // sign-ins can outlive the test that made them.
        module_ = std::make_unique<mcp::Module>(dir_.path(), platform::system_credential_store());
    }

    void add(const std::string& name, const std::string& url) {
        Json servers = {{"mcpServers", {{name, {{"url", url}}}}}};
        ASSERT_TRUE(mcp::mcp_add(*module_, core::dump_json(servers)));
    }

    // Blocks until the sign-in ends. Any failure is also checked for the query of the registered
    // address, which must not show up in a message meant for the user.
    core::Status sign_in(const std::string& name, std::stop_token stop = {}) {
        auto done = mcp::sign_in(*module_, name, {browser_, blocking_}, stop);
        if (!done) {
            EXPECT_EQ(done.error().message.find("key=abc"), std::string::npos);
        }
        return done;
    }

    static account_testing::KeyringSession* keyring_;
    static mcp_testing::McpPeer* peer_;
    testing_support::TempDir dir_;
    fake_oauth::Browser browser_;
    core::TaskPool blocking_{{"blocking", 4}};
    // Declared last and so destroyed first, while the pool, the browser and the folder still
    // exist.
    std::unique_ptr<mcp::Module> module_;
};

account_testing::KeyringSession* McpSignInTest::keyring_ = nullptr;
mcp_testing::McpPeer* McpSignInTest::peer_ = nullptr;

TEST_F(McpSignInTest, ASignInStoresTheCredentialsAndLaterCallsCarryTheToken) {
    add("secured", peer_->url("/auth/mcp?key=abc"));
    // Earlier tests may have registered clients with the same peer, so only the growth counts.
    std::size_t registered = peer_->stats()["registrations"].size();
    auto before = mcp::mcp_tools(*module_, "secured", {}, {});
    ASSERT_FALSE(before);
    // Status and message are compared together: 401 alone would not show that the user is asked to
    // sign in.
    EXPECT_EQ(account::Failure::of(before.error()),
              account::Failure::make(401, std::string(mcp::kSignInNeeded)));

    auto done = sign_in("secured");
    ASSERT_TRUE(done) << done.error().message;

    Json stats = peer_->stats();
    ASSERT_EQ(stats["registrations"].size(), registered + 1);
    const Json& registration = stats["registrations"].back();
    EXPECT_EQ(registration["client_name"], "BrindleWord");
    // No scope is asked for, neither at registration nor in the authorization address checked
    // below.
    EXPECT_FALSE(registration.contains("scope"));
    auto opened = browser_.wait_opened(1);
    ASSERT_EQ(opened.size(), 1u);
    auto query = fake_oauth::query_of(opened[0]);
    // S256 means the address carries only a hash of the PKCE verifier; the verifier itself goes
    // with the token request.
    EXPECT_EQ(query["code_challenge_method"], "S256");
    EXPECT_FALSE(query.contains("scope"));
    EXPECT_FALSE(query["state"].empty());
    // The visit is the browser's return to the redirect address, where the user must see a page
    // saying the sign-in worked.
    auto visits = browser_.wait_visits(1);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].status, 200);
    EXPECT_NE(visits[0].body.find("로그인했습니다"), std::string::npos);

    // The sign-in is kept under the registered address without its query.
    mcp::Keychain keychain(*module_->credentials, "secured " + peer_->url("/auth/mcp"));
    auto stored = keychain.load();
    // The outer value says the keyring could be read, the inner one that an item was there.
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->client_id.empty());
    EXPECT_TRUE((*stored)->token_response.contains("access_token"));
    EXPECT_EQ((*stored)->issuer, peer_->url("/"));

    auto page = mcp::mcp_tools(*module_, "secured", {}, {});
    ASSERT_TRUE(page) << page.error().message;
    stats = peer_->stats();
    // The last token the peer saw must be the one in the keyring, which ties the stored record to
    // what is really sent.
    EXPECT_EQ(stats["bearers"].back(),
              "Bearer " + (*stored)->token_response["access_token"].get<std::string>());
    // The query is left out of the keychain's key but still reaches the server with the request.
    EXPECT_EQ(stats["initializeTargets"]["/auth/mcp"], "/auth/mcp?key=abc");

    // A refused token is renewed once, and the renewal is stored.
    peer_->expire_tokens();
    // The caller sees a plain success: the renewal happens inside this one call.
    page = mcp::mcp_tools(*module_, "secured", {}, {});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(peer_->stats()["tokenRequests"].back(), "refresh_token");
    // Loading again reads the keyring itself, so a renewal held only in memory would fail the
    // comparison below.
    auto renewed = keychain.load();
    ASSERT_TRUE(renewed && *renewed);
    EXPECT_NE((*renewed)->token_response["access_token"],
              (*stored)->token_response["access_token"]);
}

TEST_F(McpSignInTest, MetadataNamingAPlainHttpEndpointOffLoopbackFailsBeforeAnyRequest) {
    add("plain", peer_->url("/plain/mcp"));
    std::size_t registered = peer_->stats()["registrations"].size();
    auto done = sign_in("plain");
    ASSERT_FALSE(done);
    EXPECT_EQ(account::Failure::of(done.error()).status, 401);
    // Only the fixed beginning is compared, because the reason follows it.
    EXPECT_TRUE(done.error().message.starts_with("MCP 서버에 로그인하지 못했습니다: "))
        << done.error().message;
    // The three checks cover the steps in turn: no token request, no new client and no page
    // opened.
    EXPECT_EQ(peer_->stats()["plainTokenHits"], 0);
    EXPECT_EQ(peer_->stats()["registrations"].size(), registered);
    EXPECT_TRUE(browser_.wait_opened(0).empty());
}

TEST_F(McpSignInTest, TheResourcesChallengeSaysWhereItsMetadataIs) {
    // The guarded resource keeps its metadata only where its 401 challenge
    // points; its own origin is no authorization server.
    peer_->set_resource_issuer(peer_->url("/"));
    // This address is on the peer's second origin, so the resource and its authorization server
    // have different origins.
    add("guarded", peer_->guarded_url());
    auto done = sign_in("guarded");
    ASSERT_TRUE(done) << done.error().message;

    // Registration must go to the issuer named by the metadata; a client that fell back to the
    // resource's own origin would be listed here.
    for (const Json& hit : peer_->stats()["resourceOther"]) EXPECT_NE(hit, "POST /register");
    mcp::Keychain keychain(*module_->credentials, "guarded " + peer_->guarded_url());
    auto stored = keychain.load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->issuer, peer_->url("/"));
    auto page = mcp::mcp_tools(*module_, "guarded", {}, {});
    ASSERT_TRUE(page) << page.error().message;
}

TEST_F(McpSignInTest, MetadataOfAnotherIssuerIsRefusedBeforeRegistration) {
    add("guarded", peer_->guarded_url());
    // One names the root issuer as its own; one names none.
    for (const char* path : {"/foreign-as", "/nameless-as"}) {
        // The server stays registered under the same address, and only the issuer its metadata
        // names changes between the passes.
        peer_->set_resource_issuer(peer_->url(path));
        std::size_t registered = peer_->stats()["registrations"].size();
        auto done = sign_in("guarded");
        ASSERT_FALSE(done) << path;
        EXPECT_EQ(account::Failure::of(done.error()).status, 401);
        EXPECT_TRUE(done.error().message.starts_with("MCP 서버에 로그인하지 못했습니다: "))
            << done.error().message;
        EXPECT_EQ(peer_->stats()["registrations"].size(), registered) << path;
    }
    // The browser is the same for both passes, so one check covers them.
    EXPECT_TRUE(browser_.wait_opened(0).empty());
}

TEST_F(McpSignInTest, RenewalSendsTheRefreshTokenOnlyToTheIssuerThatGaveIt) {
    // The peer keeps the issuer set by an earlier test, so each test that needs a certain one must
    // set it.
    peer_->set_resource_issuer(peer_->url("/"));
    add("guarded", peer_->guarded_url());
    ASSERT_TRUE(sign_in("guarded"));
    ASSERT_TRUE(mcp::mcp_tools(*module_, "guarded", {}, {}));

    // The resource now names another authorization server: the expired
    // token is not renewed there, and the user is asked to sign in.
    peer_->set_resource_issuer(peer_->url("/other-as"));
    peer_->expire_tokens();
    // Counted after the sign-in, whose own token request must not be taken for a renewal.
    std::size_t token_requests = peer_->stats()["tokenRequests"].size();
    auto refused = mcp::mcp_tools(*module_, "guarded", {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(account::Failure::of(refused.error()).status, 401);
    EXPECT_EQ(refused.error().message, mcp::kSignInNeeded);
    Json stats = peer_->stats();
    // Neither server is asked for a token: the new one must not see the refresh token, and the old
    // one is no longer named by the resource.
    EXPECT_EQ(stats["otherTokenHits"], Json::array());
    EXPECT_EQ(stats["tokenRequests"].size(), token_requests);

    // Named again, the issuer of the sign-in renews it.
    peer_->set_resource_issuer(peer_->url("/"));
    // No sign-in happens in between, so this works only if the refusal above left the stored
    // record in place.
    auto page = mcp::mcp_tools(*module_, "guarded", {}, {});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(peer_->stats()["tokenRequests"].back(), "refresh_token");
}

TEST_F(McpSignInTest, AnUnknownNameAnswers404) {
    auto done = sign_in("nobody");
    ASSERT_FALSE(done);
    EXPECT_EQ(account::Failure::of(done.error()),
              account::Failure::make(404, "등록하지 않은 MCP 서버입니다: nobody"));
    EXPECT_TRUE(browser_.wait_opened(0).empty());
}

TEST_F(McpSignInTest, AStoppedSignInClosesItsPortAndOneNeverFinishedTimesOut) {
    add("secured", peer_->url("/auth/mcp"));
    // Two entries for the two sign-ins below: in both, the browser opens the page and never comes
    // back.
    browser_.plan({fake_oauth::Browser::Mode::ignore, fake_oauth::Browser::Mode::ignore});
    std::stop_source stop;
    // The sign-in blocks until it is stopped, so it runs on another thread while this one probes
    // its port.
    auto running =
        std::async(std::launch::async, [&] { return sign_in("secured", stop.get_token()); });
    // Once the page is open, its address holds the redirect port, so the listener can be probed
    // without guessing a delay.
    auto opened = browser_.wait_opened(1);
    ASSERT_EQ(opened.size(), 1u);
    auto redirect = core::parse_url(fake_oauth::query_of(opened[0])["redirect_uri"]);
    ASSERT_TRUE(redirect && redirect->port);
    // Seen open first, so that the closed port later means something. The probe connects without a
    // request and does not end the sign-in.
    EXPECT_TRUE(accepting(*redirect->port));
    stop.request_stop();
    auto done = running.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(account::Failure::of(done.error()).status, 499);
    // There is no retry here: the port must already be closed when the stopped sign-in returns.
    EXPECT_FALSE(accepting(*redirect->port));

    // The short limit makes the second sign-in end by itself, with 408 where the stopped one gave
    // 499.
    module_->limits.sign_in = std::chrono::milliseconds(300);
    done = sign_in("secured");
    ASSERT_FALSE(done);
    EXPECT_EQ(account::Failure::of(done.error()),
              account::Failure::make(408, std::string(mcp::kSignInTimedOut)));
}

TEST_F(McpSignInTest, ANewerSignInEndsTheOneBeforeAndCancelWithNoneRunningAnswersNull) {
    add("commands", peer_->url("/auth/mcp"));
    ipc::Registry registry;
    core::TaskPool tasks({"tasks", 8});
    mcp::register_sign_in(registry, *module_, {tasks, blocking_, browser_});
    ipc::Dispatcher dispatcher(registry, tasks);
    // Arguments go in as JSON text and through the dispatcher, so the registered commands are
    // tested and not the functions behind them.
    auto run = [&](const std::string& name, Json args) {
        ipc::Request request;
        request.name = name;
        ipc::take_argument_text(request, core::dump_json(args));
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    };

    // Only the first sign-in is left hanging; the second is completed by the browser as usual.
    browser_.plan({fake_oauth::Browser::Mode::ignore});
    auto first = std::async(std::launch::async, [&] {
        return run("mcp_sign_in", {{"name", "commands"}});
    });
    // Waiting for the first page fixes the order: without it the second command could start first
    // and be the one replaced.
    auto opened = browser_.wait_opened(1);
    ASSERT_EQ(opened.size(), 1u);
    auto redirect = core::parse_url(fake_oauth::query_of(opened[0])["redirect_uri"]);
    ASSERT_TRUE(redirect && redirect->port);

    ipc::Answer second = run("mcp_sign_in", {{"name", "commands"}});
    EXPECT_FALSE(second.is_error()) << second.json;
    EXPECT_EQ(second.json, nullptr);
    // The replaced command gets an answer of its own, so its caller is not left waiting.
    ipc::Answer replaced = first.get();
    ASSERT_TRUE(replaced.is_error());
    EXPECT_EQ(replaced.json, Json({{"status", 499}, {"message", "canceled"}}));
    EXPECT_FALSE(accepting(*redirect->port));

    ipc::Answer cancel = run("mcp_sign_in_cancel", Json::object());
    EXPECT_FALSE(cancel.is_error());
    EXPECT_EQ(cancel.json, nullptr);
}

}  // namespace
