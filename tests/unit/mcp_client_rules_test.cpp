// The MCP client's pure rules: address redaction, the failure mapping, the
// event-stream reader, result reduction and the size limit, the headers a
// connection sends, and which discovered addresses may be used.
#include <gtest/gtest.h>

#include "mcp/clients.hpp"
#include "mcp/failures.hpp"
#include "mcp/oauth.hpp"
#include "mcp/sse.hpp"
#include "mcp/tools.hpp"

namespace {

using core::Json;
using mcp::Error;

TEST(McpRedaction, CutsCredentialsQueriesAndFragmentsOutOfAddresses) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"see (https://user:pw@host.test:8443/a/b?key=abc#frag) now",
         "see (https://host.test:8443/a/b) now"},
        {"https://host.test/p@th?x=1", "https://host.test/p@th"},
        {"https://a@b@host.test/x", "https://host.test/x"},
        {"no address here: user:pw@host", "no address here: user:pw@host"},
        {"\"http://h.test/?q=1\" and 'ws://u@h2.test#f'", "\"http://h.test/\" and 'ws://h2.test'"},
        {"x://h?k>rest]", "x://h>rest]"},
        {"tab\thttp://u:p@h.test?x\nline", "tab\thttp://h.test\nline"},
        // Unicode white space ends an address too.
        {"http://h.test/a\u3000?b=1 http://u@h", "http://h.test/a\u3000?b=1 http://h"},
        {"://?only", "://"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::redact_urls(c.text), c.expected) << c.text;
}

TEST(McpFailureMapping, TellsRepliesAuthorizationAndOtherFailuresApart) {
    Error reply = Error::make(Error::Kind::reply, "bad input at https://u:p@h.test/?k=1");
    reply.code = -32602;
    auto mapped = account::Failure::of(mcp::service_failure(reply));
    EXPECT_EQ(mapped.status, 422);
    EXPECT_EQ(mapped.message, reply.message);  // as the server sent it

    for (auto kind :
         {Error::Kind::unauthorized, Error::Kind::insufficient_scope, Error::Kind::oauth}) {
        Error deep =
            Error::wrap(Error::Kind::request, "tools/list failed",
                        Error::wrap(Error::Kind::network, "lower", Error::make(kind, "x")));
        EXPECT_EQ(account::Failure::of(mcp::service_failure(deep)),
                  account::Failure::make(401, "이 MCP 서버에 로그인해야 합니다."));
        EXPECT_EQ(mcp::transport_failure(deep).status, 401);
    }

    Error other =
        Error::wrap(Error::Kind::request, "tools/call failed",
                    Error::make(Error::Kind::network, "refused by https://u:p@h.test/x?k=1"));
    EXPECT_EQ(
        account::Failure::of(mcp::service_failure(other)),
        account::Failure::make(
            502, "MCP 서버와 통신하지 못했습니다: tools/call failed: refused by https://h.test/x"));

    EXPECT_EQ(
        account::Failure::of(
            mcp::auth_failure(Error::make(Error::Kind::oauth, "at https://u@as.test/t?c=1"))),
        account::Failure::make(401, "MCP 서버에 로그인하지 못했습니다: at https://as.test/t"));
}

TEST(McpSse, ReadsEventsWhateverPiecesTheyArriveIn) {
    const std::string stream =
        "\xEF\xBB\xBF: a comment\r\n"
        "event: message\r\n"
        "id: 7\r\n"
        "data: {\"a\":\r\n"
        "data:1}\r\n"
        "\r\n"
        "retry: 10\n"
        "data\n"
        "\n"
        "event: other\rdata: x\r\r"
        "data: no end";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"message", "{\"a\":\n1}"}, {"", ""}, {"other", "x"}};
    // Whole, and one byte at a time (a CRLF split between pieces stays one
    // line end).
    for (std::size_t piece : {stream.size(), std::size_t(1), std::size_t(3)}) {
        std::vector<std::pair<std::string, std::string>> events;
        mcp::SseReader reader([&](std::string_view type, std::string_view data) {
            events.emplace_back(type, data);
            return true;
        });
        for (std::size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece)));
        EXPECT_EQ(events, expected) << piece;
    }

    int calls = 0;
    mcp::SseReader stops([&](std::string_view, std::string_view) { return ++calls > 1; });
    EXPECT_FALSE(stops.feed("data: 1\n\ndata: 2\n\n"));
    EXPECT_FALSE(stops.feed("data: 3\n\n"));
    EXPECT_EQ(calls, 1);
}

TEST(McpResults, KeepOnlyWhatTheModelIsShown) {
    struct Case {
        Json result;
        Json expected;
    };
    const Case cases[] = {
        {{{"content",
           {{{"type", "text"}, {"text", "t"}, {"annotations", {{"a", 1}}}},
            {{"type", "image"}, {"data", "xx"}, {"mimeType", "image/png"}},
            {{"data", "no type"}},
            {{"type", "resource"}, {"resource", {{"uri", "file:///x"}}}}}},
          {"structuredContent", {{"k", 1}}},
          {"isError", false}},
         {{"content",
           {{{"type", "text"}, {"text", "t"}, {"annotations", {{"a", 1}}}},
            {{"type", "image"}},
            {{"type", nullptr}},
            {{"type", "resource"}}}},
          {"isError", false}}},
        // Without content items, structured content is all there is.
        {{{"content", Json::array()}, {"structuredContent", {{"k", 1}}}},
         {{"content", Json::array()}, {"structuredContent", {{"k", 1}}}}},
        {{{"structuredContent", 1}}, {{"structuredContent", 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::model_visible(c.result), c.expected);
}

TEST(McpResults, TooLargeMeansLongerThanFourMebibytesOfCompactJson) {
    // ["aaa…<tail>"]: the text is measured as written, escapes and
    // replacement characters included.
    struct Case {
        std::string tail;
        std::size_t written;  // bytes of the tail in the text
    };
    const Case cases[] = {{"", 0}, {"\x01", 6}, {"\"\n", 4}, {"\xFF", 3}, {"\xC3\xA9", 2}};
    for (const Case& c : cases) {
        auto of_size = [&](std::size_t bytes) {
            return Json::array({std::string(bytes - 4 - c.written, 'a') + c.tail});
        };
        ASSERT_EQ(core::dump_json(of_size(4194304)).size(), 4194304u);
        EXPECT_FALSE(mcp::too_large(of_size(4194304))) << c.written;
        EXPECT_TRUE(mcp::too_large(of_size(4194305))) << c.written;
    }
}

TEST(McpCalls, TheGuardNamesTheServerOrTheTool) {
    mcp::McpServer server{"s", "https://h.test/mcp", true, {{"echo", "always"}}};
    EXPECT_TRUE(mcp::check_call(server, "echo"));
    EXPECT_EQ(account::Failure::of(mcp::check_call(server, "Echo").error()),
              account::Failure::make(403, "켜 두지 않은 MCP 도구입니다: Echo"));
    server.enabled = false;
    EXPECT_EQ(account::Failure::of(mcp::check_call(server, "echo").error()),
              account::Failure::make(403, "꺼 둔 MCP 서버입니다: s"));
}

TEST(McpConnections, SendTheValidSavedHeadersOncePerName) {
    auto headers = mcp::connection_headers(
        R"({"X-Line":"a\nb","authorization":"later","Authorization":"earlier","X-Tab":"a\tb",)"
        R"("Bad Name":"v","X-High":"caf\u00e9","X-Del":"a\u007f"})");
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& h : headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"authorization", "later"}, {"X-High", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}}));
    EXPECT_TRUE(mcp::connection_headers("not json").empty());
    EXPECT_TRUE(mcp::connection_headers(R"({"A":1})").empty());
}

TEST(McpConnections, LimitsDefaultToTheirDocumentedValues) {
    mcp::Limits limits;
    EXPECT_EQ(limits.connect, std::chrono::seconds(20));
    EXPECT_EQ(limits.list, std::chrono::seconds(20));
    EXPECT_EQ(limits.call, std::chrono::seconds(120));
    EXPECT_EQ(limits.sign_in, std::chrono::seconds(300));
    EXPECT_GT(limits.max_answer, mcp::kMaxAnswerBytes);
}

TEST(McpOAuth, UsesOnlyHttpsOrLoopbackEndpoints) {
    for (auto url : {"https://as.example.test/token", "http://127.0.0.1:9/t", "http://localhost/t",
                     "http://[::1]:8/t"})
        EXPECT_TRUE(mcp::usable_endpoint(url)) << url;
    for (auto url : {"http://as.example.test/token", "http://127.0.0.2/t", "ftp://h/t", "token",
                     "http://localhost.example.test/t"})
        EXPECT_FALSE(mcp::usable_endpoint(url)) << url;
}

}  // namespace

TEST(McpOAuth, ReadsAParameterOfTheBearerChallengeOnly) {
    struct Case {
        const char* header;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"(Bearer error="invalid_token", error_description="no", resource_metadata="https://h.test/m")",
         "https://h.test/m"},
        // Several challenges in one value; the name and scheme in any case.
        {R"(Basic realm="x", resource_metadata="https://basic.test", bearer RESOURCE_METADATA=https://h.test/m)",
         "https://h.test/m"},
        {R"(Basic dXNlcjpwYXNz==, Bearer resource_metadata = "https://h.test/m" , scope="a")",
         "https://h.test/m"},
        // A quoted comma and an escaped quote stay in the value.
        {R"(Bearer realm="a,b", resource_metadata="https://h.test/\"q\"")", "https://h.test/\"q\""},
        {R"(Basic resource_metadata="https://basic.test")", std::nullopt},
        {"Bearer", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mcp::bearer_parameter(c.header, "resource_metadata"), c.expected) << c.header;
}

TEST(McpOAuth, IssuersMatchAsTheSameTextOrTheSameOrigin) {
    EXPECT_TRUE(mcp::same_issuer("https://as.test", "https://as.test/"));
    EXPECT_TRUE(mcp::same_issuer("https://as.test/tenant", "https://as.test/tenant"));
    EXPECT_FALSE(mcp::same_issuer("https://as.test/tenant", "https://as.test/tenant/"));
    EXPECT_FALSE(mcp::same_issuer("https://as.test/", "https://other.test/"));
    EXPECT_FALSE(mcp::same_issuer("https://as.test/a", "https://as.test/b"));
    EXPECT_FALSE(mcp::same_issuer("", "https://as.test"));
}
