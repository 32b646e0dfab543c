// AI connections on disk and their secrets in an in-memory credential store:
// the save rules, where keys go and when they stay, removal, the list file's
// shape, the relay's path rules and text decoding, and the form encoder.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <tuple>

#include "connections/relay.hpp"
#include "connections/store.hpp"
#include "connections/tokens.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using connections::Connection;
using connections::Kind;
using testing_support::read_file;
using testing_support::write_file;

// gtest builds a new fixture object for each test, so every test starts with its own directory,
// credential store and module. Members are initialised in the order they are declared, and module
// is built from dir, store and tasks, so it has to stay below them.
class ConnectionStore : public ::testing::Test {
  protected:
    // Secrets are filed under the word "connection", a space and the connection's id. The star
    // unwraps the read itself, which is expected to succeed; the optional that remains is empty
    // when no key is stored.
    std::optional<std::string> key_of(const std::string& id) {
        return *store->read(connections::kService, "connection " + id);
    }
    std::string file() { return read_file(dir / "ai-connections.json"); }
    // Leaving the key out is not the same as passing a blank one. Without a key, an edit that
    // keeps its address keeps the stored key; a blank key deletes it for a compatible connection
    // and is refused for kinds that need one.
    core::Result<Connection> save(Connection c, std::optional<std::string> key = {}) {
        return connections::save(module, std::move(c), std::move(key));
    }

    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"connections-test", 4}};
    connections::Module module{dir.path(), dir / "cache", store, tasks};
};

TEST_F(ConnectionStore, ANewConnectionIsStoredWithoutItsKeyWhichGoesToTheCredentialStore) {
    // A list file that does not exist yet loads as an empty list, not as an error.
    EXPECT_TRUE(connections::load(module)->empty());
    // z stands before a on purpose: the file comparison below also proves that settings keep the
    // order of their keys.
    auto settings = core::parse_json(R"({"z":1,"a":[true]})");
    // The empty id asks for a new connection. The name and the key carry outer white space that
    // must be trimmed, and the address must be dropped, because this kind stores none.
    auto saved = save({"", Kind::openai, "  내 연결 ", "https://ignored.example", *settings},
                      "  sk-secret \t");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(std::regex_match(saved->id, std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(saved->name, "내 연결");
    EXPECT_EQ(saved->url, "");
    EXPECT_EQ(key_of(saved->id), "sk-secret");
    EXPECT_EQ(file(),
              R"([{"id":")" + saved->id +
                  R"(","kind":"openai","name":"내 연결","url":"","settings":{"z":1,"a":[true]}}])");
    EXPECT_EQ(file().find("sk-secret"), std::string::npos);

    // An edit without a key keeps it; removal takes it away.
    Connection edited = *saved;
    // Only the name differs, and no key is passed, so the stored one has to survive the save.
    edited.name = "renamed";
    ASSERT_TRUE(save(edited));
    EXPECT_EQ(key_of(saved->id), "sk-secret");
    ASSERT_TRUE(connections::ai_connection_remove(module, saved->id));
    EXPECT_FALSE(key_of(saved->id));
    // Removing the last connection leaves a file with an empty array; the file itself is not
    // deleted.
    EXPECT_EQ(file(), "[]");
}

TEST_F(ConnectionStore, CompatibleKeysFollowTheAddress) {
    // All trailing slashes are cut before the address is stored: /v1/// becomes /v1. Saving the
    // returned connection again therefore counts as the same address.
    auto saved =
        save({"", Kind::compatible, "local", "http://localhost:8080/v1///", nullptr}, "k1");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->url, "http://localhost:8080/v1");
    EXPECT_EQ(key_of(saved->id), "k1");

    // The same address: the key stays.
    ASSERT_TRUE(save(*saved));
    EXPECT_EQ(key_of(saved->id), "k1");
    // Another address without a key: the key is not sent there.
    Connection moved = *saved;
    moved.url = "https://elsewhere.example/v1";
    // The save succeeds without a key because a compatible connection does not need one. What
    // changes is that the old key is dropped along with the old address.
    ASSERT_TRUE(save(moved));
    EXPECT_FALSE(key_of(saved->id));
    // Another address with a key: the new key.
    moved.url = "https://third.example/v1";
    ASSERT_TRUE(save(moved, "k2"));
    EXPECT_EQ(key_of(saved->id), "k2");
    // A blank key deletes it.
    ASSERT_TRUE(save(moved, "  "));
    // The address is the same as in the save before, so the deletion comes from the blank key
    // alone.
    EXPECT_FALSE(key_of(saved->id));
}

TEST_F(ConnectionStore, SaveRules) {
    // The name limit counts characters, not bytes. Each syllable takes three bytes in UTF-8, so
    // the accepted name of 40 is 120 bytes long and the refused one of 41 is 123.
    std::string hangul40, hangul41;
    for (int i = 0; i < 40; ++i) hangul40 += "가";
    hangul41 = hangul40 + "가";
    const std::string name_text = "이름은 1~40자로 써 주세요.";
    const std::string address_text = "API 주소를 확인해 주세요.";
    const std::string https_text =
        "API 주소는 https로 시작해야 합니다. 이 컴퓨터의 서버만 http를 씁니다.";
    const std::string query_text =
        "API 주소에는 키나 쿼리를 넣지 않습니다. 키는 키 칸에 넣어 주세요.";
    struct Case {
        Kind kind;
        std::string name;
        std::string url;
        std::optional<std::string> key;
        std::optional<std::string> refusal;  // nothing: accepted
    };
    const Case cases[] = {
        {Kind::openai, hangul40, "", "k", std::nullopt},
        {Kind::openai, hangul41, "", "k", name_text},
        {Kind::openai, "   ", "", "k", name_text},
        {Kind::openai, "a", "", std::nullopt, "API 키를 넣어 주세요."},
        {Kind::anthropic, "a", "", " ", "API 키를 넣어 주세요."},
        // Vertical tab and NEL are Unicode white space as well.
        {Kind::openai, "\v\xc2\x85", "", "k", name_text},
        {Kind::anthropic, "a", "", "\xc2\x85\v", "API 키를 넣어 주세요."},
        {Kind::compatible, "a", "http://127.0.0.1:1234", std::nullopt, std::nullopt},
        {Kind::compatible, "a", "http://[::1]/v1/", std::nullopt, std::nullopt},
        {Kind::compatible, "a", "http://example.com/v1", std::nullopt, https_text},
        {Kind::compatible, "a", "ftp://localhost/v1", std::nullopt, https_text},
        {Kind::compatible, "a", "https://example.com/v1?x=1", std::nullopt, query_text},
        {Kind::compatible, "a", "https://example.com/v1?", std::nullopt, query_text},
        {Kind::compatible, "a", "https://example.com/v1#", std::nullopt, query_text},
        {Kind::compatible, "a", "https://user@example.com/v1", std::nullopt, query_text},
        {Kind::compatible, "a", "example.com/v1", std::nullopt, address_text},
        {Kind::compatible, "a", "  ", std::nullopt, address_text},
        // The first fault in order is the one answered.
        {Kind::compatible, "", "example.com", std::nullopt, name_text},
    };
    for (const auto& c : cases) {
        // Accepted cases add to the same file as the loop runs, so the content is taken anew for
        // each case. Before the first save there is no file, and the empty string stands for that.
        std::string before = std::filesystem::exists(dir / "ai-connections.json") ? file() : "";
        auto saved = save({"", c.kind, c.name, c.url, nullptr}, c.key);
        if (!c.refusal) {
            EXPECT_TRUE(saved) << c.name << " " << c.url << ": " << saved.error().message;
            continue;
        }
        // Has to stop the test on failure, since the next check reads the error of a result that
        // must hold one.
        ASSERT_FALSE(saved) << c.name << " " << c.url;
        EXPECT_EQ(account::Failure::of(saved.error()), account::Failure::make(400, *c.refusal))
            << c.url;
        // A refused save leaves the list file byte for byte as it was, or still absent.
        EXPECT_EQ(std::filesystem::exists(dir / "ai-connections.json") ? file() : "", before);
    }
}

TEST_F(ConnectionStore, EditsKeepTheirPlaceAndTheirKind) {
    auto a = save({"", Kind::openai, "a", "", nullptr}, "ka");
    auto b = save({"", Kind::gemini, "b", "", nullptr}, "kb");
    ASSERT_TRUE(a && b);
    Connection edited = *a;
    edited.name = "a2";
    ASSERT_TRUE(save(edited));
    auto list = connections::load(module);
    // The edit replaced its entry where it stood: a2 is still first and b second. An edit done as
    // remove and append would swap them.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "a2");
    EXPECT_EQ((*list)[1].id, b->id);

    Connection kind_changed = *a;
    kind_changed.kind = Kind::anthropic;
    // A key is passed along so that the refusal can only come from the changed kind, not from a
    // missing key.
    EXPECT_EQ(account::Failure::of(save(kind_changed, "k").error()),
              account::Failure::make(400, "연결 종류는 바꿀 수 없습니다."));
    // An unknown id is refused before any key rule.
    EXPECT_EQ(account::Failure::of(
                  save({"0123456789abcdef", Kind::openai, "x", "", nullptr}, " ").error()),
              account::Failure::make(404, "연결을 찾지 못했습니다."));
    // A blank key on an edit of a kind that needs one.
    EXPECT_EQ(account::Failure::of(save(*a, "  ").error()),
              account::Failure::make(400, "API 키를 넣어 주세요."));
    // None of the refused edits touched the stored key, not even the one that brought "k" with it.
    EXPECT_EQ(key_of(a->id), "ka");
}

TEST_F(ConnectionStore, AFailedKeyWriteStoresNothing) {
    // Makes the credential store refuse the write with this message, which must reach the caller
    // unchanged under status 500.
    store->fail_write(1, "keyring locked");
    EXPECT_EQ(account::Failure::of(save({"", Kind::openai, "a", "", nullptr}, "k").error()),
              account::Failure::make(500, "keyring locked"));
    // No file means no half-saved connection: an entry is not listed when its key could not be
    // stored.
    EXPECT_FALSE(std::filesystem::exists(dir / "ai-connections.json"));
}

TEST_F(ConnectionStore, TheListFileShape) {
    // Only this opening is compared below; the detail after it may vary with the fault.
    const std::string shape = "ai-connections.json 파일의 모양이 맞지 않습니다: ";
    struct Case {
        std::string content;
        bool loads;
    };
    // White space around the array is fine, but text after it is not. An empty file counts as
    // damaged, unlike a missing one. Of the fields, kind and name are required while id, url and
    // settings may be left out.
    const Case cases[] = {
        {" [] \n", true},
        {R"([{"kind":"openai","name":"n"}])", true},
        {"", false},
        {"{}", false},
        {"[] x", false},
        {R"([{"kind":"openai"}])", false},
        {R"([{"kind":"other","name":"n"}])", false},
    };
    for (const auto& c : cases) {
        write_file(dir / "ai-connections.json", c.content);
        auto list = connections::load(module);
        EXPECT_EQ(bool(list), c.loads) << c.content;
        if (!list) {
            EXPECT_EQ(account::Failure::of(list.error()).status, 500);
            EXPECT_TRUE(list.error().message.starts_with(shape)) << list.error().message;
        }
    }
    write_file(dir / "ai-connections.json", R"([{"kind":"openai","name":"n"}])");
    auto list = connections::load(module);
    // Fields left out read as an empty id, an empty address and null settings. The extra
    // parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ((*list)[0], (Connection{"", Kind::openai, "n", "", nullptr}));
    // A damaged file refuses a save and stays as it was.
    write_file(dir / "ai-connections.json", "{");
    // An unreadable list stops the save. Treating it as empty would overwrite the damaged file
    // with just the new entry and lose whatever could still be recovered from it.
    EXPECT_EQ(account::Failure::of(save({"", Kind::openai, "a", "", nullptr}, "k").error()).status,
              500);
    EXPECT_EQ(file(), "{");
}

TEST_F(ConnectionStore, OpenRouterSignInsUpdateTheFirstOpenRouterConnection) {
    auto first = connections::save_signed_in(module, " key-1 ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "OpenRouter");
    auto second = connections::save_signed_in(module, "key-2");
    ASSERT_TRUE(second);
    // The second sign-in found the connection made by the first and replaced its key, so the id
    // stays and the list still holds one entry.
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(key_of(first->id), "key-2");
    EXPECT_EQ(connections::load(module)->size(), 1u);
}

TEST_F(ConnectionStore, HostIdIsMadeOnceAndKept) {
    auto id = connections::host_id(module);
    ASSERT_TRUE(id);
    // Lower-case hex digits in groups of 8, 4, 4, 4 and 12 after the urn:uuid: prefix.
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    // A second call has to return the stored id; one made afresh on each call would differ here.
    EXPECT_EQ(connections::host_id(module).value(), *id);
}

TEST(ConnectionForm, EncodesPairsInOrder) {
    // A space becomes +, while &, = and ~ are percent-encoded and * stays. The Korean syllable is
    // encoded byte by byte from its UTF-8 form, EA B0 80, with upper-case digits.
    EXPECT_EQ(connections::form({{"a b", "c d&e=f"}, {"x", "가~*"}}),
              "a+b=c+d%26e%3Df&x=%EA%B0%80%7E*");
    EXPECT_EQ(connections::form({}), "");
}

TEST(RelayPath, Rules) {
    struct Case {
        std::string path;
        bool allowed;
    };
    // A path starts with exactly one slash, since a URL that starts with two names a host. Dot
    // segments are refused in their encoded form too, with either case of hex digit. A fragment, a
    // full address inside the query and white space are refused as well, including the non-ASCII
    // spaces U+3000 and U+0085.
    const Case cases[] = {
        {"/", true},        {"/chat/completions?stream=true", true},
        {"", false},        {"chat", false},
        {"//x", false},     {"/a/../b", false},
        {"/%2E%2e", false}, {"/%2e", false},
        {"/#", false},      {"/?u=http://x", false},
        {"/a b", false},    {"/a\u3000b", false},
        {"/a\tb", false},   {"/a\u0085b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(connections::check_path(c.path), c.allowed) << c.path;
}

TEST(RelayText, IncompleteCharactersWaitForTheirRestAndBrokenOnesBecomeReplacements) {
    const std::string han = "한";  // three bytes
    // Imitates a chunk that ends inside a character: "a" plus two of the three bytes. The call
    // returns "a" and leaves the two bytes in carry, so the caller must append the next chunk to
    // the same string.
    std::string carry = "a" + han.substr(0, 2);
    EXPECT_EQ(connections::take_text(carry), "a");
    EXPECT_EQ(carry.size(), 2u);
    carry += han.substr(2);
    EXPECT_EQ(connections::take_text(carry), han);
    EXPECT_TRUE(carry.empty());

    // The byte FF cannot occur in UTF-8, so it is replaced at once instead of waiting for more
    // input. The literal is split because the b would otherwise be read as part of the hex escape.
    carry =
        "a\xFF"
        "b";
    EXPECT_EQ(connections::take_text(carry), "a\uFFFDb");
    EXPECT_TRUE(carry.empty());
    // A lead byte followed by a byte that cannot continue it.
    carry =
        "\xED"
        "a";
    // ED opens a three-byte character, but "a" cannot continue it. Only the lead byte is replaced,
    // and the "a" survives as its own character.
    EXPECT_EQ(connections::take_text(carry), "\uFFFDa");
}

TEST(ConnectionRecords, EveryFieldWrittenIsReadBack) {
    // No field holds its default, so one that the writer or the reader skipped would show up as a
    // difference.
    const Connection connection{"0123456789abcdef", Kind::compatible, "이름", "http://localhost:1",
                                core::Json{{"model", "m"}, {"n", {1, 2}}}};
    const core::Json written = connections::to_json(connection);
    // Comparing the text also fixes the order of the fields, which comparing parsed values might
    // not.
    EXPECT_EQ(core::dump_json(written),
              R"({"id":"0123456789abcdef","kind":"compatible","name":"이름",)"
              R"("url":"http://localhost:1","settings":{"model":"m","n":[1,2]}})");
    const auto tree = core::json_reader::from_json(written);
    EXPECT_EQ(connections::connection_from(tree), connection);

    const connections::ChatgptGrant grant{"app_1", "r1"};
    auto back = connections::ChatgptGrant::parse(grant.text());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->text(), grant.text());
}

// The short faults the list file, the argument and the token reply answer.
TEST(ConnectionRecords, EachReaderNamesTheFirstFault) {
    // Returns the record written out again or the error message, so that good and bad input can
    // share one column of expected strings.
    auto connection = [](std::string_view text) -> std::string {
        auto tree = core::json_reader::parse(text);
        auto read = connections::connection_from(*tree);
        return read ? core::dump_json(connections::to_json(*read)) : read.error().message;
    };
    // Joins the fields with bars and puts a dash for an absent one: "a|-|5|-|i" has no refresh
    // token and no scope.
    auto reply = [](std::string_view text) -> std::string {
        auto read = connections::TokenResponse::parse(text);
        if (!read) return read.error().message;
        return read->access_token + "|" + read->refresh_token.value_or("-") + "|" +
               (read->expires_in ? std::to_string(*read->expires_in) : "-") + "|" +
               read->scope.value_or("-") + "|" + read->id_token.value_or("-");
    };
    // A repeated field takes its last value. Missing required fields are reported before wrong
    // types, so an id of 5 without a kind answers with the missing kind. Wrong types follow the
    // reader's own order, not the text's: id is named although the bad url comes first. A null
    // refresh token counts as absent, while a null id is a fault.
    const std::tuple<std::function<std::string(std::string_view)>, std::string_view,
                     std::string_view>
        cases[] = {
            {connection, R"({"name":"n","kind":"gemini","kind":"openai","x":1})",
             R"({"id":"","kind":"openai","name":"n","url":"","settings":null})"},
            {connection, "[]", "a connection is not an object"},
            {connection, R"({"id":5})", "missing field `kind`"},
            {connection, R"({"id":5,"kind":"openai"})", "missing field `name`"},
            {connection, R"({"kind":1,"name":"n"})", "`kind` is not a string"},
            {connection, R"({"kind":"Other","name":"n"})", "unknown variant `Other`"},
            {connection, R"({"kind":"openai","name":"n","url":1,"id":null})",
             "`id` is not a string"},
            {connection, R"({"kind":"openai","name":"n","url":false})", "`url` is not a string"},
            {reply, R"({"access_token":"a","refresh_token":null,"expires_in":5,"id_token":"i"})",
             "a|-|5|-|i"},
            {reply, R"({"access_token":"a","access_token":"b","scope":"s"})", "b|-|-|s|-"},
            {reply, "5", "the token reply is not an object"},
            {reply, R"({"refresh_token":1})", "missing field `access_token`"},
            {reply, R"({"access_token":["a"]})", "`access_token` is not a string"},
            {reply, R"({"access_token":"a","expires_in":1,"scope":2})", "`scope` is not a string"},
            {reply, R"({"access_token":"a","expires_in":-1})",
             "`expires_in` is not an unsigned integer"},
            {reply, R"({"access_token":"a","expires_in":1.5})",
             "`expires_in` is not an unsigned integer"},
        };
    for (const auto& [read, text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
    EXPECT_EQ(connections::ChatgptGrant::parse(R"({"client":"c"})").error().message,
              "missing field `refresh`");
    EXPECT_EQ(connections::ChatgptGrant::parse(R"({"refresh":2,"client":"c"})").error().message,
              "`refresh` is not a string");
}

TEST(ChatgptGrant, TextAndParse) {
    connections::ChatgptGrant grant{"app_1", "r1"};
    EXPECT_EQ(grant.text(), R"({"client":"app_1","refresh":"r1"})");
    // Field order does not matter, and an unknown field is ignored.
    EXPECT_TRUE(connections::ChatgptGrant::parse(R"({"refresh":"r","client":"c","x":1})"));
    // Unlike the connection and token readers, which take the last of repeated fields, this one
    // refuses a repeated client.
    for (std::string bad : {R"({"client":"c"})", R"({"client":"c","refresh":1})",
                            R"({"client":"c","client":"d","refresh":"r"})", "[]", "x"})
        EXPECT_FALSE(connections::ChatgptGrant::parse(bad)) << bad;
}

}  // namespace
