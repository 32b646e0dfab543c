// The registry on disk and its secrets in an in-memory credential store:
// loading and storing "mcp.json", the conversion of earlier releases' data,
// chunked secrets, secret batches, the registry commands and the OAuth
// credential store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "account/failure.hpp"
#include "mcp/batch.hpp"
#include "mcp/commands.hpp"
#include "mcp/keychain.hpp"
#include "mcp/registry.hpp"
#include "mcp/secrets.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace mcp {
// Failures show the servers as the file holds them.
void PrintTo(const McpServer& server, std::ostream* out) {
    *out << core::dump_json(to_json(Servers{server}));
}
}  // namespace mcp

namespace {

using mcp::Headers;
using mcp::McpServer;
using mcp::Servers;
using testing_support::read_file;
using testing_support::write_file;

const std::string kShapeText = "mcp.json 파일의 모양이 맞지 않습니다: ";

class McpRegistry : public ::testing::Test {
  protected:
    std::optional<std::string> item(const std::string& account) {
        return *store->read(mcp::kService, account);
    }
    void put(const std::string& account, const std::string& value) {
        ASSERT_TRUE(store->write(mcp::kService, account, value));
    }
    std::string file() { return read_file(dir / "mcp.json"); }
    bool file_exists() { return std::filesystem::exists(dir / "mcp.json"); }
    // A fresh run of the program over the same folder and store.
    void restart() { module = std::make_unique<mcp::Module>(dir.path(), store); }

    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<mcp::Module> module = std::make_unique<mcp::Module>(dir.path(), store);
    mcp::Secrets secrets{*store};
};

TEST_F(McpRegistry, MissingFileIsAnEmptyListAndIsNotCreated) {
    auto list = mcp::load(*module);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(file_exists());
}

TEST_F(McpRegistry, StoreWritesTheCompactListAndLoadReadsItBack) {
    Servers list{{"b", "https://b/", false, {{"z", "1"}, {"a", "2"}}},
                 {"a", "https://a/", true, {}}};
    ASSERT_TRUE(mcp::store(*module, list));
    EXPECT_EQ(file(),
              R"([{"name":"b","url":"https://b/","enabled":false,"approved":{"a":"2","z":"1"}},)"
              R"({"name":"a","url":"https://a/","enabled":true,"approved":{}}])");
    EXPECT_EQ(mcp::load(*module).value(), list);
}

TEST_F(McpRegistry, OptionalMembersDefaultAndUnknownOnesGoAtTheNextWrite) {
    write_file(dir / "mcp.json", R"([{"url":"https://a/","name":"a","note":1}])");
    auto list = mcp::load(*module);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (Servers{{"a", "https://a/", true, {}}}));
    ASSERT_TRUE(mcp::mcp_update(*module, "a", true, {}));
    EXPECT_EQ(file(), R"([{"name":"a","url":"https://a/","enabled":true,"approved":{}}])");
}

TEST_F(McpRegistry, BrokenFileFailsEveryCommandAndIsNeverReplaced) {
    const std::string cases[] = {
        "",
        R"({"name":"a","url":"https://a/"})",
        R"([{"name":"a"}])",
        R"([{"name":"a","url":"https://a/","enabled":true,"enabled":false}])",
        R"([{"name":"a","url":"https://a/","approved":{"t":"1","t":"2"}}])",
    };
    for (const std::string& text : cases) {
        write_file(dir / "mcp.json", text);
        restart();
        for (auto outcome : {mcp::mcp_servers(*module), mcp::mcp_remove(*module, "a"),
                             mcp::mcp_add(*module, R"({"n":{"url":"https://n/"}})")}) {
            ASSERT_FALSE(outcome) << text;
            auto failure = account::Failure::of(outcome.error());
            EXPECT_EQ(failure.status, 500);
            EXPECT_TRUE(failure.message.starts_with(kShapeText)) << failure.message;
        }
        EXPECT_EQ(file(), text);
    }
}

TEST_F(McpRegistry, UnreadableFileNamesTheSystemError) {
    std::filesystem::create_directory(dir / "mcp.json");
    auto list = mcp::load(*module);
    ASSERT_FALSE(list);
    EXPECT_EQ(account::Failure::of(list.error()),
              account::Failure::make(
                  500, "mcp.json 파일을 읽지 못했습니다: Is a directory (os error 21)"));
}

// --- conversion of earlier releases' data ------------------------------

TEST_F(McpRegistry, CredentialsInAnAddressBecomeABasicHeader) {
    write_file(dir / "mcp.json",
               R"([{"name":"a","url":"HTTPS://us%20er:p%40ss@H.example:443","approved":{"t":"1"}},)"
               R"({"name":"b","url":"https://x:y@b.example/m"},)"
               R"({"name":"c","url":"https://c.example/"}])");
    put("headers b", R"({"authorization":"mine"})");

    auto list = mcp::load(*module);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (Servers{{"a", "https://h.example/", true, {{"t", "1"}}},
                              {"b", "https://b.example/m", true, {}},
                              {"c", "https://c.example/", true, {}}}));
    // "us er:p@ss"
    EXPECT_EQ(item("headers a"), R"({"Authorization":"Basic dXMgZXI6cEBzcw=="})");
    EXPECT_EQ(item("headers b"), R"({"authorization":"mine"})");
    EXPECT_EQ(mcp::load(*module).value(), *list);
    EXPECT_EQ(file(), core::dump_json(mcp::to_json(*list)));
}

TEST_F(McpRegistry, SignInsKeptPerAddressMoveUnderTheServersKey) {
    write_file(dir / "mcp.json",
               R"([{"name":"a","url":"https://h/"},{"name":"b","url":"https://h/"},)"
               R"({"name":"c","url":"https://u:p@k/"}])");
    put("oauth https://h/", "legacy");
    put("oauth b https://h/", "b's own");
    put("oauth c https://u:p@k/", "c's old key");

    ASSERT_TRUE(mcp::load(*module));
    EXPECT_EQ(item("oauth a https://h/"), "legacy");
    EXPECT_EQ(item("oauth b https://h/"), "b's own");
    EXPECT_EQ(item("oauth c https://k/"), "c's old key");
    EXPECT_EQ(item("oauth c https://u:p@k/"), std::nullopt);
    EXPECT_EQ(item("oauth https://h/"), std::nullopt);
}

TEST_F(McpRegistry, AFailedConversionIsTriedAgainAtTheNextLoad) {
    const std::string text = R"([{"name":"a","url":"https://u:p@h/"}])";
    write_file(dir / "mcp.json", text);
    put("oauth https://u:p@h/", "legacy");
    store->fail_write(1, "keyring locked");

    auto first = mcp::load(*module);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Servers{{"a", "https://u:p@h/", true, {}}}));
    EXPECT_EQ(file(), text);
    EXPECT_EQ(item("oauth https://u:p@h/"), "legacy");

    auto second = mcp::load(*module);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (Servers{{"a", "https://h/", true, {}}}));
    EXPECT_EQ(item("oauth a https://h/"), "legacy");
    EXPECT_EQ(item("oauth https://u:p@h/"), std::nullopt);

    // Converted: a later load writes nothing, even over a file edited since.
    const std::string edited = R"([{"name":"z","url":"https://x:y@z/"}])";
    write_file(dir / "mcp.json", edited);
    ASSERT_TRUE(mcp::load(*module));
    EXPECT_EQ(file(), edited);
    EXPECT_EQ(item("headers z"), std::nullopt);
}

TEST_F(McpRegistry, AFailedHeaderWriteUndoesTheCopiedSignIn) {
    write_file(dir / "mcp.json", R"([{"name":"a","url":"https://u:p@h/"}])");
    put("oauth https://u:p@h/", "legacy");
    store->fail_write(2, "keyring locked");  // the first copies the sign-in

    ASSERT_TRUE(mcp::load(*module));
    EXPECT_EQ(item("oauth a https://h/"), std::nullopt);
    EXPECT_EQ(item("headers a"), std::nullopt);
    EXPECT_EQ(item("oauth https://u:p@h/"), "legacy");
}

// --- secrets -------------------------------------------------------------

const std::string kHead =
    "\x01"
    "chunks ";

TEST_F(McpRegistry, ChunkedSecretsReadJoined) {
    put("query s", kHead + "3 2");
    put("query s #3.0", "ab");
    put("query s #3.1", "cd");
    EXPECT_EQ(*secrets.read_secret("query", "s"), "abcd");

    put("query e", kHead + "3 0");
    EXPECT_EQ(*secrets.read_secret("query", "e"), "");

    put("query m", kHead + "1 2");
    put("query m #1.0", "ab");
    EXPECT_EQ(account::Failure::of(secrets.read_secret("query", "m").error()),
              account::Failure::make(500, "키체인 값의 조각이 없습니다"));

    put("query plain", kHead + "3 x");
    EXPECT_EQ(*secrets.read_secret("query", "plain"), kHead + "3 x");
}

TEST_F(McpRegistry, WritingOverAHeadRemovesItsChunksOnlyAfterTheWrite) {
    put("query s", kHead + "3 2");
    put("query s #3.0", "ab");
    put("query s #3.1", "cd");
    store->fail_write(1, "locked");
    EXPECT_FALSE(secrets.put_secret("query", "s", "new"));
    EXPECT_EQ(item("query s #3.1"), "cd");

    ASSERT_TRUE(secrets.put_secret("query", "s", "new"));
    EXPECT_EQ(item("query s"), "new");
    EXPECT_EQ(item("query s #3.0"), std::nullopt);
    EXPECT_EQ(item("query s #3.1"), std::nullopt);
    EXPECT_TRUE(secrets.put_secret("query", "nothing", std::nullopt));
}

TEST_F(McpRegistry, AHeadClaimingEndlessChunksEndsAtTheBound) {
    put("query s", kHead + "7 18446744073709551615");
    put("query s #7.0", "ab");
    put("query s #7.4095", "edge");
    put("query s #7.4096", "beyond");
    EXPECT_EQ(secrets.read_secret("query", "s").error().message, "키체인 값의 조각이 없습니다");
    secrets.remove("query", "s");
    EXPECT_EQ(item("query s"), std::nullopt);
    EXPECT_EQ(item("query s #7.0"), std::nullopt);
    EXPECT_EQ(item("query s #7.4095"), std::nullopt);
    EXPECT_EQ(item("query s #7.4096"), "beyond");
}

TEST_F(McpRegistry, SavedSecretsNameHeadersButNeverValues) {
    ASSERT_TRUE(mcp::store(*module, {{"s", "https://s/", true, {}}}));
    put("headers s", R"({"X-Key":"k","Authorization":"secret-token"})");
    put("query s", "");
    auto answer = mcp::saved_secrets(*module, "s");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->to_json(),
              core::Json::parse(R"({"headers":["Authorization","X-Key"],"query":true})"));

    for (std::string broken :
         {R"("secret-token")", R"({"X-Key":"secret-token","n":12345})", "[1"}) {
        put("headers s", broken);
        for (auto error : {mcp::saved_secrets(*module, "s").error(),
                           mcp::mcp_edit(*module, "s", "https://s/", {}, {}, true).error()}) {
            auto failure = account::Failure::of(error);
            EXPECT_EQ(failure.status, 500);
            EXPECT_EQ(failure.message.find("secret-token"), std::string::npos) << failure.message;
            EXPECT_EQ(failure.message.find("12345"), std::string::npos) << failure.message;
        }
    }
    EXPECT_EQ(account::Failure::of(mcp::saved_secrets(*module, "t").error()),
              account::Failure::make(404, "등록하지 않은 MCP 서버입니다: t"));
}

// --- batches and commands --------------------------------------------------

TEST_F(McpRegistry, ABatchWhoseSecondWriteFailsPutsEveryEntryBack) {
    ASSERT_TRUE(mcp::store(*module, {{"s", "https://s/", true, {}}}));
    const std::string before = file();
    put("headers s", R"({"A":"1"})");
    put("query s", kHead + "2 1");
    put("query s #2.0", "old-query");

    store->fail_write(2, "keyring refused");
    auto added = mcp::mcp_add(
        *module,
        R"({"s":{"url":"https://s2/?new","headers":{"B":"2"}},"t":{"url":"https://t/?q"}})");
    ASSERT_FALSE(added);
    EXPECT_EQ(account::Failure::of(added.error()), account::Failure::make(500, "keyring refused"));
    EXPECT_EQ(item("headers s"), R"({"A":"1"})");
    EXPECT_EQ(item("query s"), "old-query");
    EXPECT_EQ(item("headers t"), std::nullopt);
    EXPECT_EQ(item("query t"), std::nullopt);
    EXPECT_EQ(file(), before);
}

TEST_F(McpRegistry, AFailedListWriteUndoesTheSecrets) {
    ASSERT_TRUE(mcp::store(*module, {{"s", "https://s/", true, {}}}));
    put("query s", "old");
    const std::string before = file();
    // A file without write permission is never replaced, even for root.
    std::filesystem::permissions(dir / "mcp.json", std::filesystem::perms::owner_read);
    auto added =
        mcp::mcp_add(*module, R"({"s":{"url":"https://s/?new"},"t":{"url":"https://t/"}})");
    ASSERT_FALSE(added);
    EXPECT_EQ(account::Failure::of(added.error()).status, 500);
    EXPECT_EQ(item("query s"), "old");
    EXPECT_EQ(file(), before);
}

TEST_F(McpRegistry, AddingKeepsSecretsOutOfTheFile) {
    auto added =
        mcp::mcp_add(*module, R"({"mcpServers":{"s1":{"url":"https://h.example/mcp?key=abc",
        "headers":{"Authorization":"Bearer xyz"}}}})");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (Servers{{"s1", "https://h.example/mcp", true, {}}}));
    EXPECT_EQ(file().find("abc"), std::string::npos);
    EXPECT_EQ(file().find("xyz"), std::string::npos);
    EXPECT_EQ(item("headers s1"), R"({"Authorization":"Bearer xyz"})");
    EXPECT_EQ(item("query s1"), "key=abc");
}

TEST_F(McpRegistry, ReAddingAServerAtAnotherAddressStartsItAfresh) {
    ASSERT_TRUE(mcp::store(*module, {{"s", "https://old/", false, {{"t", "1"}}}}));
    put("oauth s https://old/", "signed in");
    put("oauth https://new/", "someone else's");
    put("oauth s https://new/", "stale");
    put("headers s", R"({"A":"1"})");
    put("query s", "q");

    auto added = mcp::mcp_add(*module, R"({"s":{"url":"https://new/"}})");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (Servers{{"s", "https://new/", false, {}}}));
    for (std::string gone : {"oauth s https://old/", "oauth https://new/", "oauth s https://new/",
                             "headers s", "query s"})
        EXPECT_EQ(item(gone), std::nullopt) << gone;

    // The same address again keeps the approvals.
    ASSERT_TRUE(mcp::mcp_update(*module, "s", true, {{"t", "1"}}));
    put("oauth s https://new/", "signed in");
    put("query s", kHead + "5 1");
    put("query s #5.0", "chunked");
    auto again = mcp::mcp_add(*module, R"({"s":{"url":"https://new/?q"}})");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Servers{{"s", "https://new/", true, {{"t", "1"}}}}));
    EXPECT_EQ(item("oauth s https://new/"), "signed in");
    EXPECT_EQ(item("query s"), "q");
    EXPECT_EQ(item("query s #5.0"), std::nullopt);
}

TEST_F(McpRegistry, EditingHeadersAndQuery) {
    ASSERT_TRUE(mcp::store(*module, {{"s", "https://s/", true, {{"t", "1"}}}}));
    struct Case {
        std::string url;
        bool keep_query;
        std::optional<std::string> query;  // afterwards, from "saved" before
    };
    const Case cases[] = {
        {"https://s/", true, "saved"},
        {"https://s/", false, std::nullopt},
        {"https://s/?new", true, "new"},
        {"https://s/?", true, ""},
    };
    for (const Case& c : cases) {
        put("query s", "saved");
        put("headers s", R"({"Authorization":"a","X-Keep":"k","X-Old":"o"})");
        auto edited = mcp::mcp_edit(*module, "s", c.url, {"authorization", "X-Keep", "Nope"},
                                    Headers{{"AUTHORIZATION", "b"}}, c.keep_query);
        ASSERT_TRUE(edited) << c.url;
        EXPECT_EQ(*edited, (Servers{{"s", "https://s/", true, {{"t", "1"}}}}));
        EXPECT_EQ(item("query s"), c.query) << c.url;
        EXPECT_EQ(item("headers s"), R"({"AUTHORIZATION":"b","X-Keep":"k"})");
    }

    auto moved = mcp::mcp_edit(*module, "s", "https://s2/", {}, {}, false);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (Servers{{"s", "https://s2/", true, {}}}));
    EXPECT_EQ(item("headers s"), std::nullopt);
}

TEST_F(McpRegistry, EditRefusalsChangeNothing) {
    ASSERT_TRUE(mcp::store(*module, {{"s", "https://s/", true, {}}}));
    put("headers s", R"({"A":"1"})");
    const std::string before = file();
    struct Case {
        std::string name, url;
        Headers set;
        account::Failure failure;
    };
    const Case cases[] = {
        {"s", "http://s.example/", {}, account::Failure::make(400, "url은 https 주소여야 합니다.")},
        {"x", "https://s/", {}, account::Failure::make(404, "등록하지 않은 MCP 서버입니다: x")},
        {"s",
         "https://s/",
         {{"Bad Name", "v"}},
         account::Failure::make(400, "헤더 이름 \"Bad Name\"을 쓸 수 없습니다.")},
    };
    for (const Case& c : cases) {
        auto edited = mcp::mcp_edit(*module, c.name, c.url, {"A"}, c.set, true);
        ASSERT_FALSE(edited);
        EXPECT_EQ(account::Failure::of(edited.error()), c.failure);
    }
    EXPECT_EQ(file(), before);
    EXPECT_EQ(item("headers s"), R"({"A":"1"})");
}

TEST_F(McpRegistry, UpdateAndRemove) {
    ASSERT_TRUE(mcp::store(
        *module, {{"a", "https://u/", true, {{"t", "1"}}}, {"b", "https://u/", true, {}}}));
    auto updated = mcp::mcp_update(*module, "a", false, {});
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)[0], (McpServer{"a", "https://u/", false, {}}));
    EXPECT_EQ(account::Failure::of(mcp::mcp_update(*module, "x", true, {}).error()),
              account::Failure::make(404, "등록하지 않은 MCP 서버입니다: x"));

    put("oauth a https://u/", "a");
    put("oauth b https://u/", "b");
    put("oauth https://u/", "legacy");
    put("headers a", "{}");
    put("query a", "q");
    auto removed = mcp::mcp_remove(*module, "a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, (Servers{{"b", "https://u/", true, {}}}));
    for (std::string gone : {"oauth a https://u/", "headers a", "query a"})
        EXPECT_EQ(item(gone), std::nullopt) << gone;
    EXPECT_EQ(item("oauth b https://u/"), "b");
    EXPECT_EQ(item("oauth https://u/"), "legacy");

    EXPECT_EQ(mcp::mcp_remove(*module, "x").value(), *removed);
    ASSERT_TRUE(mcp::mcp_remove(*module, "b"));
    EXPECT_EQ(file(), "[]");
    EXPECT_EQ(item("oauth https://u/"), std::nullopt);
}

// A store whose first write waits until the test lets it go.
class GatedStore final : public platform::CredentialStore {
  public:
    core::Result<std::optional<std::string>> read(std::string_view s, std::string_view a) override {
        return inner.read(s, a);
    }
    core::Status write(std::string_view s, std::string_view a, std::string_view v) override {
        std::unique_lock lock(mutex);
        if (!passed) {
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            passed = true;
        }
        lock.unlock();
        return inner.write(s, a, v);
    }
    core::Status erase(std::string_view s, std::string_view a) override {
        return inner.erase(s, a);
    }

    void wait_until_held() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

    platform::MemoryCredentialStore inner;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false, open = false, passed = false;
};

TEST(McpRegistryConcurrency, TwoConcurrentChangesBothSurvive) {
    testing_support::TempDir dir;
    auto gated = std::make_shared<GatedStore>();
    mcp::Module module(dir.path(), gated);
    ASSERT_TRUE(mcp::store(module, {{"a", "https://a/", true, {}}}));

    auto add = std::async(std::launch::async,
                          [&] { return mcp::mcp_add(module, R"({"b":{"url":"https://b/?q"}})"); });
    gated->wait_until_held();  // the add has read the list and is writing its secrets
    auto approve = std::async(std::launch::async, [&] {
        return mcp::mcp_update(module, "a", true, {{"tool", "v"}});
    });
    // Give the approval every chance to overtake the add before it goes on.
    approve.wait_for(std::chrono::milliseconds(200));
    gated->release();
    ASSERT_TRUE(add.get());
    ASSERT_TRUE(approve.get());

    auto list = mcp::load(module);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list,
              (Servers{{"a", "https://a/", true, {{"tool", "v"}}}, {"b", "https://b/", true, {}}}));
}

// --- the OAuth credential store -------------------------------------------

TEST_F(McpRegistry, KeychainKeepsTheSignInRecord) {
    mcp::Keychain keychain(*store, "s https://s/");
    EXPECT_EQ(keychain.load(), std::nullopt);

    mcp::StoredCredentials record{
        "client-1",
        core::Json::parse(R"({"access_token":"t","token_type":"Bearer"})"),
        {"read", "write"},
        1700000000,
        "https://auth.example"};
    ASSERT_TRUE(keychain.save(record));
    EXPECT_EQ(
        item("oauth s https://s/"),
        R"({"client_id":"client-1","token_response":{"access_token":"t","token_type":"Bearer"},)"
        R"("granted_scopes":["read","write"],"token_received_at":1700000000,"issuer":"https://auth.example"})");
    EXPECT_EQ(keychain.load(), record);

    keychain.refresh_token_rejected();
    EXPECT_EQ(keychain.load(), record);
    EXPECT_FALSE(keychain.guards_refresh());

    for (std::string text : {"not json", R"({"token_response":null})", "[]"}) {
        put("oauth s https://s/", text);
        EXPECT_EQ(keychain.load(), std::nullopt) << text;
        EXPECT_EQ(item("oauth s https://s/"), text);
    }

    store->fail_with("keyring locked");
    EXPECT_EQ(keychain.load().error().message, "keyring locked");
    EXPECT_EQ(keychain.save(record).error().message, "keyring locked");
    keychain.clear();
    store->fail_with(std::nullopt);
}

TEST_F(McpRegistry, KeychainClearRemovesChunks) {
    mcp::Keychain keychain(*store, "s https://s/");
    keychain.clear();
    put("oauth s https://s/", kHead + "4 2");
    put("oauth s https://s/ #4.0", R"({"client_id":)");
    put("oauth s https://s/ #4.1", R"("c"})");
    EXPECT_EQ(keychain.load()->value().client_id, "c");
    keychain.clear();
    for (std::string gone :
         {"oauth s https://s/", "oauth s https://s/ #4.0", "oauth s https://s/ #4.1"})
        EXPECT_EQ(item(gone), std::nullopt) << gone;
}

}  // namespace
