// The registry's pure rules: server names, addresses, headers, the query
// split, pasted configuration, merging, edited headers, chunk heads and the
// sign-in keys a change of the list leaves behind or hands on.
#include <gtest/gtest.h>

#include "account/failure.hpp"
#include "mcp/batch.hpp"
#include "mcp/registry.hpp"
#include "mcp/secrets.hpp"

namespace {

using mcp::Headers;
using mcp::McpServer;
using mcp::Parsed;

// Builds the whole refusal sentence around the name exactly as it was given, so an empty name
// shows as "". The same sentence is expected from check_name and, with no server prefix, from
// parse_servers.
std::string name_text(const std::string& name) {
    return "서버 이름 \"" + name +
           "\"은 쓸 수 없습니다. 영문, 숫자, -, _로 32자까지 쓸 수 있습니다. 이름의 앞뒤에 _를 "
           "쓰거나 연달아 쓸 수 없습니다.";
}

// Compared as it stands for check_url. parse_servers puts the server's name and ": " before the
// same sentence, so the cases below join the two.
const std::string kHttpsOnly = "url은 https 주소여야 합니다.";
const std::string kUserInfo =
    "url에는 사용자 이름과 비밀번호를 넣을 수 없습니다. headers의 Authorization에 넣으십시오.";
const std::string kNotUrl = "url이 올바른 주소가 아닙니다.";

// The bad names are mostly one step from good ones: 32 characters pass and 33 fail, a hyphen may
// stand at either end but an underscore may not, and "a-_b" passes where "a__b" fails.
TEST(McpRules, NamesFollowThePolicy) {
    for (std::string good : {std::string("my-server"), std::string("-a-"), std::string("a_b"),
                             std::string("a-_b"), std::string("Ab9"), std::string(32, 'x')})
        EXPECT_EQ(mcp::check_name(good), std::nullopt) << good;
    // The Korean name takes six bytes in UTF-8, well under the limit, so its letters are what
    // refuse it and not its length.
    for (std::string bad :
         {std::string(), std::string(33, 'x'), std::string("_a"), std::string("a_"),
          std::string("a__b"), std::string("a.b"), std::string("a b"), std::string("서버")})
        EXPECT_EQ(mcp::check_name(bad), name_text(bad)) << bad;
}

TEST(McpRules, AddressesMustBeHttpsOrLoopbackWithoutCredentials) {
    struct Case {
        std::string url;
        std::optional<std::string> error;
    };
    // Plain http passes only for a loopback host, with or without a port and in either letter
    // case. "localhost.example" shows that the host is compared whole and not by how it begins. An
    // empty user name before ":secret@" still counts as credentials.
    const Case cases[] = {
        {"https://h.example/mcp", std::nullopt},
        {"http://localhost:3000/mcp", std::nullopt},
        {"http://127.0.0.1/mcp", std::nullopt},
        {"http://[::1]:8080/mcp", std::nullopt},
        {"HTTP://LOCALHOST/", std::nullopt},
        {"http://h.example/mcp", kHttpsOnly},
        {"http://localhost.example/", kHttpsOnly},
        {"ftp://h.example/", kHttpsOnly},
        {"https://user@h.example/", kUserInfo},
        {"https://:secret@h.example/", kUserInfo},
        {"not a url", kNotUrl},
        {"", kNotUrl},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::check_url(c.url), c.error) << c.url;
}

TEST(McpRules, HeaderNamesAreTokensAndValuesHaveNoControls) {
    EXPECT_EQ(mcp::check_header("X-Key_1!#$%&'*+.^`|~", "v"), std::nullopt);
    // A tab and bytes outside ASCII are allowed in a value; the line feed and DEL below are
    // refused.
    EXPECT_EQ(mcp::check_header("Authorization", "Bearer \t값"), std::nullopt);
    EXPECT_EQ(mcp::check_header("X-Empty", ""), std::nullopt);
    EXPECT_EQ(mcp::check_header("X Key", "v"), "헤더 이름 \"X Key\"을 쓸 수 없습니다.");
    EXPECT_EQ(mcp::check_header("", "v"), "헤더 이름 \"\"을 쓸 수 없습니다.");
    // A refused value is not repeated in the message, which names only the header.
    EXPECT_EQ(mcp::check_header("X-Key", "a\nb"), "헤더 X-Key의 값을 쓸 수 없습니다.");
    EXPECT_EQ(mcp::check_header("X-Key", "a\x7f"), "헤더 X-Key의 값을 쓸 수 없습니다.");
}

TEST(McpRules, QuerySplitsAtTheFirstQuestionMark) {
    using Split = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(mcp::split_query("https://h/mcp?key=1"), (Split{"https://h/mcp", "key=1"}));
    // A question mark with nothing after it gives an empty query, which differs from no query at
    // all (nullopt).
    EXPECT_EQ(mcp::split_query("https://h/mcp?"), (Split{"https://h/mcp", ""}));
    EXPECT_EQ(mcp::split_query("https://h/mcp?a=1?b=2"), (Split{"https://h/mcp", "a=1?b=2"}));
    // Without a question mark the address comes back unchanged, its fragment included.
    EXPECT_EQ(mcp::split_query("https://h/mcp#x"), (Split{"https://h/mcp#x", std::nullopt}));
}

TEST(McpRules, PastedConfigurationIsReadInTextOrder) {
    // The later "zeta" replaces the earlier one whole: its query "key=abc&x=1" and its headers are
    // gone, not merged. In "alpha" a type that is not text and an unknown member are both passed
    // over.
    auto servers = mcp::parse_servers(R"({"mcpServers":{
        "zeta":{"url":"https://z.example/mcp?key=abc&x=1","type":"http",
                "headers":{"b":"2","Authorization":"Bearer t","b":"3"}},
        "alpha":{"url":"http://localhost:8000/","type":5,"extra":true},
        "zeta":{"url":"https://z.example/other?"}}})");
    ASSERT_TRUE(servers) << servers.error().message;
    // A name given twice keeps its first place with its later value.
    EXPECT_EQ(*servers, (std::vector<Parsed>{
                            {"zeta", "https://z.example/other", "", {}},
                            {"alpha", "http://localhost:8000/", std::nullopt, {}},
                        }));

    // Without an "mcpServers" member the outer object is itself read as the list of servers. The
    // header "b" given twice keeps its later value, 3.
    auto bare = mcp::parse_servers(
        R"({"s":{"url":"https://s.example/","type":"streamable-http","headers":{"b":"2","a":"1","b":"3"}}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (std::vector<Parsed>{{"s", "https://s.example/", std::nullopt,
                                           Headers{{"a", "1"}, {"b", "3"}}}}));
}

TEST(McpRules, PastedConfigurationRefusalsNameTheServer) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Some cases fix which rule wins. A command is refused even when a url stands beside it, and
    // type is compared with its case, so "HTTP" fails where "http" passed above. A url of 7 reads
    // as a missing one, but headers given as null are refused and not taken as absent.
    const Case cases[] = {
        {"{", "JSON 형식이 맞지 않습니다."},
        {"[]", "mcpServers 객체를 찾지 못했습니다."},
        {R"({"mcpServers":[]})", "mcpServers 객체를 찾지 못했습니다."},
        {"{}", "등록할 서버가 없습니다."},
        {R"({"a b":{"url":"https://h/"}})", name_text("a b")},
        {R"({"s":[]})", "s: 서버 설정이 객체가 아닙니다."},
        {R"({"s":{"command":"npx","url":"https://h/"}})",
         "s: 명령(command)으로 띄우는 MCP 서버는 아직 지원하지 않습니다. url이 있는 원격 서버만 "
         "등록합니다."},
        {R"({"s":{"type":"sse","url":"https://h/"}})",
         "s: sse 방식은 지원하지 않습니다. Streamable HTTP 서버만 등록합니다."},
        {R"({"s":{"type":"HTTP","url":"https://h/"}})",
         "s: HTTP 방식은 지원하지 않습니다. Streamable HTTP 서버만 등록합니다."},
        {R"({"s":{}})", "s: url이 없습니다."},
        {R"({"s":{"url":7}})", "s: url이 없습니다."},
        {R"({"s":{"url":"http://h.example/"}})", "s: " + kHttpsOnly},
        {R"({"s":{"url":"https://h/","headers":null}})", "s: headers가 객체가 아닙니다."},
        {R"({"s":{"url":"https://h/","headers":{"X-Key":5}}})",
         "s: 헤더 X-Key의 값이 글이 아닙니다."},
        {R"({"s":{"url":"https://h/","headers":{"X Key":"v"}}})",
         "s: 헤더 이름 \"X Key\"을 쓸 수 없습니다."},
        // The first refusal ends the reading: the good first server is not returned.
        {R"({"good":{"url":"https://h/"},"bad":{"url":"ftp://h/"}})", "bad: " + kHttpsOnly},
    };
    for (const Case& c : cases) {
        auto servers = mcp::parse_servers(c.text);
        ASSERT_FALSE(servers) << c.text;
        EXPECT_EQ(servers.error().message, c.error) << c.text;
        // The parse error must also turn into a failure with status 400 and the same sentence.
        EXPECT_EQ(account::Failure::of(servers.error()), account::Failure::make(400, c.error))
            << c.text;
    }
}

TEST(McpRules, MergeAddsOrMovesAServer) {
    mcp::Servers list{{"a", "https://a/", false, {{"tool", "x"}}}, {"b", "https://b/", true, {}}};
    // Merging the same address again leaves the entry untouched, with its false flag and its tool
    // entry.
    mcp::merge(list, "a", "https://a/");
    EXPECT_EQ(list[0], (McpServer{"a", "https://a/", false, {{"tool", "x"}}}));
    // A new address keeps the place and the false flag but empties the tool entries, which
    // belonged to the old address.
    mcp::merge(list, "a", "https://a2/");
    EXPECT_EQ(list[0], (McpServer{"a", "https://a2/", false, {}}));
    // An unknown name is appended at the end with the flag true.
    mcp::merge(list, "c", "https://c/");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], (McpServer{"c", "https://c/", true, {}}));
}

TEST(McpRules, EditedHeadersKeepOnlyWhatIsNotSetInAnyCase) {
    Headers saved{{"Authorization", "old"}, {"X-Keep", "k"}, {"X-Drop", "d"}};
    // The second argument lists the saved headers to keep. Both spellings of "authorization" give
    // way to the newly set one, "X-Gone" is ignored because nothing was saved under it, and
    // "X-Drop" goes because it is not listed.
    auto edited = mcp::edited_headers(saved, {"authorization", "Authorization", "X-Keep", "X-Gone"},
                                      Headers{{"AUTHORIZATION", "new"}});
    ASSERT_TRUE(edited);
    EXPECT_EQ(*edited, (Headers{{"AUTHORIZATION", "new"}, {"X-Keep", "k"}}));

    auto refused = mcp::edited_headers(saved, {"X-Keep"}, Headers{{"Bad Name", "v"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "헤더 이름 \"Bad Name\"을 쓸 수 없습니다.");
}

TEST(McpRules, ChunkHeads) {
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // "c" of "chunks" would become part of the escape.
    const std::string p =
        "\x01"
        "chunks ";
    // One plus sign before each number is accepted.
    EXPECT_EQ(mcp::chunk_head(p + "+3 +2"), (mcp::ChunkHead{3, 2}));
    EXPECT_EQ(mcp::chunk_head(p + "255 18446744073709551615"),
              (mcp::ChunkHead{255, 18446744073709551615ull}));
    EXPECT_EQ(mcp::chunk_head(p + "0 0"), (mcp::ChunkHead{0, 0}));
    // The first number must fit in 0 to 255 and the second in 64 bits, so 256 and
    // 18446744073709551616 are each one too many. Missing digits, a second plus and extra spaces
    // are refused too.
    for (std::string rest : {"256 1", "-1 2", "3", "3 2 ", "3 x", " 2", "3 ", "+ 2", "3 ++2",
                             "3 18446744073709551616"})
        EXPECT_EQ(mcp::chunk_head(p + rest), std::nullopt) << rest;
    EXPECT_EQ(mcp::chunk_head("chunks 3 2"), std::nullopt);
}

TEST(McpRules, SignInKeysLeftBehindOrHandedOn) {
    mcp::Servers before{{"a", "U", true, {}}};
    mcp::Servers renamed{{"b", "U", true, {}}};
    // Sign-in keys come in two forms, "name address" and the address alone. After the rename from
    // "a" to "b" only "a U" is stale, since "b" still uses the address "U".
    EXPECT_EQ(mcp::stale_sign_ins(before, renamed), (std::vector<std::string>{"a U"}));
    EXPECT_EQ(mcp::inherited_sign_ins(before, renamed), (std::vector<std::string>{"b U", "U"}));
    // With no server left at "U", the key of the address alone goes stale as well.
    EXPECT_EQ(mcp::stale_sign_ins(before, {}), (std::vector<std::string>{"a U", "U"}));
    EXPECT_EQ(mcp::inherited_sign_ins(before, before), std::vector<std::string>{});
}

}  // namespace
