// The MCP client, the tool commands and the client table against the
// official SDK's server on loopback.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "mcp/commands.hpp"
#include "mcp/failures.hpp"
#include "mcp/tools.hpp"
#include "mcp_peer.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;
using mcp_testing::McpPeer;

class McpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = new McpPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    void SetUp() override { module_ = std::make_unique<mcp::Module>(dir_.path(), store_); }

    // Registers `name` at the peer's `path` with every tool of the peer
    // approved; answers the peer's initialize count for that path now.
    int add(const std::string& name, const std::string& path) {
        Json servers = {{"mcpServers", {{name, {{"url", peer_->url(path)}}}}}};
        EXPECT_TRUE(mcp::mcp_add(*module_, core::dump_json(servers)));
        std::map<std::string, std::string> approved;
        for (auto tool : {"echo", "slow", "sized", "mixed", "rpc_error", "is_error", "ping_back"})
            approved[tool] = "always";
        EXPECT_TRUE(mcp::mcp_update(*module_, name, true, approved));
        return peer_->initializes(path);
    }

    core::Result<Json> tools(const std::string& name, std::optional<std::string> cursor = {}) {
        auto page = mcp::mcp_tools(*module_, name, std::move(cursor), {});
        if (!page) seen_.push_back(page.error().message);
        return page;
    }
    std::expected<Json, mcp::CallFailure> call(const std::string& name, const std::string& tool,
                                               Json arguments) {
        auto result = mcp::mcp_call(*module_, name, tool, arguments, {});
        if (!result) seen_.push_back(result.error().failure.message);
        return result;
    }

    void TearDown() override {
        // No failure text may carry a query secret or user information.
        for (const std::string& text : seen_) {
            EXPECT_EQ(text.find("key=abc"), std::string::npos) << text;
            EXPECT_EQ(text.find("secret@"), std::string::npos) << text;
        }
    }

    static McpPeer* peer_;
    testing_support::TempDir dir_;
    std::shared_ptr<platform::MemoryCredentialStore> store_ =
        std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<mcp::Module> module_;
    std::vector<std::string> seen_;
};

McpPeer* McpClientTest::peer_ = nullptr;

TEST_F(McpClientTest, ListsToolsPageByPageWithCursors) {
    add("paged", "/mcp");
    std::vector<std::string> names;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        auto page = tools("paged", cursor);
        ASSERT_TRUE(page) << page.error().message;
        ASSERT_TRUE(page->contains("nextCursor"));
        EXPECT_EQ(page->begin().key(), "tools");
        for (const Json& tool : (*page)["tools"]) {
            names.push_back(tool["name"]);
            EXPECT_TRUE(tool.contains("inputSchema"));
        }
        cursor = (*page)["nextCursor"].is_null()
                     ? std::nullopt
                     : std::optional<std::string>((*page)["nextCursor"]);
        ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "slow", "sized", "mixed", "rpc_error",
                                               "is_error"}));
}

TEST_F(McpClientTest, CallsAnswerTheReducedResult) {
    add("calls", "/mcp");
    const int connections = peer_->connections("/mcp");
    struct Case {
        const char* tool;
        Json arguments;
        Json expected;
    };
    const Case cases[] = {
        {"echo",
         {{"text", "hi"}},
         {{"content", {{{"type", "text"}, {"text", R"({"text":"hi"})"}}}}}},
        // null calls without arguments; an empty object sends one.
        {"echo", nullptr, {{"content", {{{"type", "text"}, {"text", "null"}}}}}},
        {"echo", Json::object(), {{"content", {{{"type", "text"}, {"text", "{}"}}}}}},
        // A tool error inside the result is a success here.
        {"is_error",
         nullptr,
         {{"content", {{{"type", "text"}, {"text", "deliberate failure"}}}}, {"isError", true}}},
        // Only the text stays whole; structured content goes.
        {"mixed",
         nullptr,
         {{"content", {{{"type", "text"}, {"text", "a picture"}}, {{"type", "image"}}}}}},
    };
    for (const Case& c : cases) {
        auto result = call("calls", c.tool, c.arguments);
        ASSERT_TRUE(result) << c.tool << ": " << result.error().failure.message;
        Json got = *result;
        got.erase("_meta");
        EXPECT_EQ(got, c.expected) << c.tool << " " << c.arguments;
    }
    EXPECT_EQ(peer_->initializes("/mcp") >= 1, true);
    // The connection, its initialize and every call share one connection:
    // taking a reply from its event stream does not close it.
    EXPECT_EQ(peer_->connections("/mcp"), connections + 1);
}

TEST_F(McpClientTest, AnErrorReplyIs422WithItsMessageAndKeepsTheClient) {
    int before = add("replies", "/mcp");
    ASSERT_TRUE(call("replies", "echo", nullptr));
    auto failed = call("replies", "rpc_error", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().failure.status, 422);
    EXPECT_EQ(failed.error().failure.message, R"(the tool refuses: {"reason": "no"})");
    EXPECT_EQ(failed.error().outcome, "unknown");
    ASSERT_TRUE(call("replies", "echo", nullptr));
    EXPECT_EQ(peer_->initializes("/mcp"), before + 1);
}

TEST_F(McpClientTest, ResultsUpToFourMebibytesAreAnsweredAndLargerOnesRefused) {
    int before = add("sized", "/mcp");
    auto exact = call("sized", "sized", {{"bytes", 4194304}});
    ASSERT_TRUE(exact) << exact.error().failure.message;
    EXPECT_EQ(core::dump_json(*exact).size(), 4194304u);

    auto over = call("sized", "sized", {{"bytes", 4194305}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().failure.status, 413);
    EXPECT_EQ(over.error().failure.message, "MCP 도구 결과가 4MB를 넘어 받지 않았습니다.");
    EXPECT_EQ(over.error().outcome, "unknown");
    ASSERT_TRUE(call("sized", "echo", nullptr));
    EXPECT_EQ(peer_->initializes("/mcp"), before + 1);
}

TEST_F(McpClientTest, AnswersPastTheStreamingCapAreRefusedAsTooLargeAndKeepTheClient) {
    // The peer's one tool there has a description of 17 MiB, past the
    // 16 MiB the client takes in.
    int before = add("capped", "/huge");
    auto listed = tools("capped");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 413);
    EXPECT_EQ(listed.error().message, "MCP 서버에서 받은 도구 목록 한 쪽이 4MB를 넘습니다.");

    auto called = call("capped", "sized", {{"bytes", 17 << 20}});
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().failure.status, 413);
    EXPECT_EQ(called.error().failure.message, "MCP 도구 결과가 4MB를 넘어 받지 않았습니다.");
    EXPECT_EQ(called.error().outcome, "unknown");

    ASSERT_TRUE(call("capped", "echo", nullptr));
    EXPECT_EQ(peer_->initializes("/huge"), before + 1);
}

TEST_F(McpClientTest, AnAnswerNestedPastTheBoundIsRefused) {
    // The peer's tool calls there answer a text item holding 100,000 nested
    // arrays, which a call keeps whole.
    add("deep", "/deep");
    auto called = call("deep", "echo", nullptr);
    ASSERT_FALSE(called);
    // The column depends on the request's id.
    const std::string& message = called.error().failure.message;
    EXPECT_NE(message.find("tools/call failed: the server's answer is not JSON (recursion limit "
                           "exceeded at line 1 column "),
              std::string::npos)
        << message;
    EXPECT_EQ(called.error().outcome, "unknown");
    auto listed = tools("deep");
    ASSERT_TRUE(listed) << listed.error().message;
}

TEST_F(McpClientTest, AServerRequestInsideAReplyStreamGetsTheUnknownMethodAnswer) {
    add("pinging", "/mcp");
    // The peer's tool pings the client and waits for its answer (at most
    // 5 s) before it answers the call.
    auto result = call("pinging", "ping_back", nullptr);
    ASSERT_TRUE(result) << result.error().failure.message;
    EXPECT_EQ((*result)["content"][0]["text"], "refused -32601");
}

TEST_F(McpClientTest, RequestsInTheReplyToARefusalAreNotAnswered) {
    // The peer there answers every POST, refusals included, with one more
    // ping and no reply: answering those would post without end.
    add("flood", "/ping-flood");
    const int before = peer_->stats()["floodPosts"];
    auto listed = tools("flood");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 502);
    EXPECT_EQ(listed.error().message,
              "MCP 서버와 통신하지 못했습니다: the event stream ended without the reply");
    // The initialize and the refusal of the ping in its stream.
    EXPECT_EQ(peer_->stats()["floodPosts"].get<int>() - before, 2);
}

TEST_F(McpClientTest, ABatchOfRequestsInOneEventCostsAFewPostsAtMost) {
    // The peer there answers every POST but initialize with one event
    // holding 1,000 pings and no reply. Those in the notification's reply
    // are not read, and only a few of those in the list's are refused.
    add("batch", "/ping-batch");
    const std::size_t before = peer_->stats()["batchPosts"].size();
    auto listed = tools("batch");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 502);
    EXPECT_EQ(listed.error().message,
              "MCP 서버와 통신하지 못했습니다: tools/list failed: the event stream ended without "
              "the reply");
    Json posts = peer_->stats()["batchPosts"];
    posts.erase(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(posts.size(), 4u) << posts;
    EXPECT_LE(posts.size(), 40u);
    EXPECT_EQ(Json(Json::array_t(posts.begin(), posts.begin() + 3)),
              Json({"initialize", "notifications/initialized", "tools/list"}));
    for (std::size_t k = 3; k < posts.size(); ++k) EXPECT_EQ(posts[k], "answer") << k;
}

TEST_F(McpClientTest, RequestsPastTheirLimitAnswer504AndTheNextOneConnectsAnew) {
    // The peer's tools/list there takes 1.5 s.
    module_->limits.list = std::chrono::milliseconds(700);
    module_->limits.call = std::chrono::milliseconds(700);
    int before = add("slow", "/slow-list");
    auto listed = tools("slow");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 504);
    EXPECT_EQ(listed.error().message, mcp::kNoTimelyAnswer);
    EXPECT_EQ(peer_->initializes("/slow-list"), before + 1);

    auto called = call("slow", "slow", {{"ms", 3000}});
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().failure.status, 504);
    EXPECT_EQ(called.error().failure.message, "MCP 도구가 제때 끝나지 않았습니다.");
    EXPECT_EQ(called.error().outcome, "unknown");
    EXPECT_EQ(peer_->initializes("/slow-list"), before + 2);

    // The call that must succeed gets the usual limit: a loaded machine may
    // take longer than the short one to answer it.
    module_->limits.call = mcp::Limits{}.call;
    ASSERT_TRUE(call("slow", "echo", nullptr));
    EXPECT_EQ(peer_->initializes("/slow-list"), before + 3);
}

TEST_F(McpClientTest, ConcurrentListingsShareOneConnectionAndRegistryChangesDropIt) {
    int count = add("shared", "/mcp");
    auto first = std::async(std::launch::async, [&] { return tools("shared"); });
    auto second = std::async(std::launch::async, [&] { return tools("shared"); });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(peer_->initializes("/mcp"), ++count);

    // Switching the server off, editing it, and removing and adding it again
    // each make the next use connect anew.
    ASSERT_TRUE(mcp::mcp_update(*module_, "shared", false, {}));
    ASSERT_TRUE(tools("shared"));
    EXPECT_EQ(peer_->initializes("/mcp"), ++count);
    ASSERT_TRUE(mcp::mcp_edit(*module_, "shared", peer_->url("/mcp"), {}, {}, false));
    ASSERT_TRUE(tools("shared"));
    EXPECT_EQ(peer_->initializes("/mcp"), ++count);
    ASSERT_TRUE(tools("shared"));
    EXPECT_EQ(peer_->initializes("/mcp"), count);
    ASSERT_TRUE(mcp::mcp_remove(*module_, "shared"));
    add("shared", "/mcp");
    ASSERT_TRUE(tools("shared"));
    EXPECT_EQ(peer_->initializes("/mcp"), ++count);
}

TEST_F(McpClientTest, CallsAreRefusedBeforeTheServerIsAsked) {
    int before = add("guarded", "/mcp");
    Json servers = {{"mcpServers", {{"off", {{"url", peer_->url("/mcp")}}}}}};
    ASSERT_TRUE(mcp::mcp_add(*module_, core::dump_json(servers)));
    ASSERT_TRUE(mcp::mcp_update(*module_, "off", false, {{"echo", "always"}}));

    struct Case {
        const char* server;
        const char* tool;
        Json arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"nobody", "echo", Json::array(), 400, "도구 인자는 객체여야 합니다."},
        {"guarded", "echo", "text", 400, "도구 인자는 객체여야 합니다."},
        {"nobody", "echo", nullptr, 404, "등록하지 않은 MCP 서버입니다: nobody"},
        {"off", "echo", nullptr, 403, "꺼 둔 MCP 서버입니다: off"},
        {"guarded", "unlisted", nullptr, 403, "켜 두지 않은 MCP 도구입니다: unlisted"},
    };
    for (const Case& c : cases) {
        auto failed = call(c.server, c.tool, c.arguments);
        ASSERT_FALSE(failed) << c.server << " " << c.tool;
        EXPECT_EQ(failed.error().failure.status, c.status) << c.server << " " << c.tool;
        EXPECT_EQ(failed.error().failure.message, c.message);
        EXPECT_EQ(failed.error().outcome, "not-started");
        EXPECT_EQ(failed.error().to_json().back(), "not-started");
    }
    EXPECT_EQ(peer_->initializes("/mcp"), before);
    // A switched-off server can still be listed.
    EXPECT_TRUE(tools("off"));
}

TEST_F(McpClientTest, SavedHeadersAndQueryGoWithTheConnection) {
    add("headers", "/mcp");
    // Written straight into the store: the registry's rule would refuse the
    // line feed, but a store written by hand or by an older release may
    // hold one.
    mcp::Secrets secrets(*store_);
    Json saved = {{"Authorization", "first"},
                  {"X-Broken", "a\nb"},
                  {"X-Good", "yes"},
                  {"authorization", "second"}};
    ASSERT_TRUE(secrets.put_secret(mcp::kHeaders, "headers", core::dump_json(saved)));
    ASSERT_TRUE(secrets.put_secret(mcp::kQuery, "headers", "key=abc&x=1"));
    ASSERT_TRUE(tools("headers"));

    Json stats = peer_->stats();
    Json sent = stats["initializeHeaders"]["/mcp"];
    EXPECT_EQ(sent.value("x-good", ""), "yes");
    EXPECT_FALSE(sent.contains("x-broken"));
    EXPECT_EQ(sent.value("authorization", ""), "second");
    EXPECT_EQ(stats["initializeTargets"]["/mcp"], "/mcp?key=abc&x=1");
}

TEST_F(McpClientTest, ARedirectIsNotFollowed) {
    add("moved", "/moved");
    int before = peer_->initializes("/mcp");
    auto listed = tools("moved");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 502);
    EXPECT_NE(listed.error().message.find("307"), std::string::npos) << listed.error().message;
    EXPECT_EQ(peer_->initializes("/mcp"), before);
}

TEST_F(McpClientTest, AServerThatDemandsAuthorizationAsksForASignIn) {
    add("locked", "/auth/mcp");
    auto listed = tools("locked");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 401);
    EXPECT_EQ(listed.error().message, mcp::kSignInNeeded);
}

TEST_F(McpClientTest, AnUnsafeAddressInTheListIsRefusedAtConnection) {
    // A list edited by hand: plain http off loopback would send the
    // server's secrets in the clear.
    ASSERT_TRUE(mcp::store(*module_, {{"far", "http://mcp.example.test/mcp", true, {}}}));
    auto listed = tools("far");
    ASSERT_FALSE(listed);
    EXPECT_EQ(account::Failure::of(listed.error()).status, 400);
}

}  // namespace

namespace {

TEST(McpClientJson, ServersAnsweringPlainJsonWorkAlike) {
    mcp_testing::McpPeer peer({"JSON=1"});
    testing_support::TempDir dir;
    mcp::Module module(dir.path(), std::make_shared<platform::MemoryCredentialStore>());
    Json servers = {{"mcpServers", {{"json", {{"url", peer.url("/mcp")}}}}}};
    ASSERT_TRUE(mcp::mcp_add(module, core::dump_json(servers)));
    ASSERT_TRUE(
        mcp::mcp_update(module, "json", true, {{"echo", "always"}, {"rpc_error", "always"}}));
    auto page = mcp::mcp_tools(module, "json", {}, {});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["nextCursor"], "2");
    auto echoed = mcp::mcp_call(module, "json", "echo", {{"text", "x"}}, {});
    ASSERT_TRUE(echoed) << echoed.error().failure.message;
    EXPECT_EQ((*echoed)["content"][0]["text"], R"({"text":"x"})");
    auto refused = mcp::mcp_call(module, "json", "rpc_error", nullptr, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure.status, 422);
    EXPECT_EQ(peer.initializes("/mcp"), 1);
}

}  // namespace
