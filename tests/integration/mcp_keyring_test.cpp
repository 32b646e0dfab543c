// MCP server secrets in a real Secret Service (gnome-keyring on a private
// session bus): the registry commands through the headless driver, and the
// item forms as secret-tool, a person's tool, sees them.
#include <gtest/gtest.h>

#include <filesystem>

#include "keyring_session.hpp"
#include "mcp/keychain.hpp"
#include "mcp/secrets.hpp"
#include "platform/credential_store.hpp"
#include "support/driver_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using core::Json;

namespace {

// Commands without arguments still send an empty args object, so the request always has both
// fields.
Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// The keyring session is a member, so each test gets a new one, and the exact account sets below
// hold only what that test stored.
class McpKeyring : public ::testing::Test {
  protected:
    // The accounts of every item of service "BrindleWord MCP".
    std::set<std::string> accounts() {
        // The attribute lines are looked for in both r.lines and r.err, so the result does not
        // depend on which stream carries them. The set merges an account found twice.
        auto r = testing_support::run_process(
            "/usr/bin/secret-tool", {"search", "--all", "service", "BrindleWord MCP"}, "");
        std::set<std::string> out;
        const std::string mark = "attribute.account = ";
        for (const std::string& line : r.lines)
            if (line.starts_with(mark)) out.insert(line.substr(mark.size()));
        for (std::string_view line : split(r.err))
            if (line.starts_with(mark)) out.insert(std::string(line.substr(mark.size())));
        return out;
    }
    // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", ""
    // and "b": an empty line is kept, but the final newline adds none.
    static std::vector<std::string_view> split(std::string_view text) {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            auto nl = text.find('\n');
            lines.push_back(text.substr(0, nl));
            // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
            // would never end.
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
        }
        return lines;
    }
    // The value goes in as the tool's standard input. A failed ASSERT leaves only this helper, so
    // the calling test still runs on.
    void secret_store(const std::string& account, const std::string& value) {
        auto r = testing_support::run_process(
            "/usr/bin/secret-tool",
            {"store", "--label=mcp", "service", "BrindleWord MCP", "account", account}, value);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }

    account_testing::KeyringSession keyring;
    testing_support::TempDir data;
};

TEST_F(McpKeyring, AddedSecretsLiveOnlyInTheKeyring) {
    testing_support::DriverSession driver({"--data-dir", data.path().string()});
    Json added = driver.call(
        cmd("mcp_add", {{"json", R"({"mcpServers":{"s1":{"url":"https://h.example/mcp?key=abc",)"
                                 R"("headers":{"Authorization":"Bearer xyz"}}}})"}}));
    // The address comes back without its query and the headers are not mentioned at all.
    EXPECT_EQ(added, Json::parse(R"({"ok":[{"name":"s1","url":"https://h.example/mcp",)"
                                 R"("enabled":true,"approved":{}}]})"));
    // Only header names and the presence of a query are told, not their values.
    EXPECT_EQ(driver.call(cmd("mcp_secrets", {{"name", "s1"}})),
              Json::parse(R"({"ok":{"headers":["Authorization"],"query":true}})"));

    // The scan covers every depth of the data folder, so a secret written to any regular file
    // there fails the test.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = testing_support::read_file(entry.path());
        EXPECT_EQ(bytes.find("abc"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("Bearer xyz"), std::string::npos) << entry.path();
    }
    // Headers and query are separate items, each named by its kind and then the server.
    EXPECT_EQ(accounts(), (std::set<std::string>{"headers s1", "query s1"}));

    EXPECT_EQ(driver.call(cmd("mcp_remove", {{"name", "s1"}})), Json::parse(R"({"ok":[]})"));
    EXPECT_EQ(accounts(), std::set<std::string>{});
}

TEST_F(McpKeyring, SignInRecordsAndChunkedItemsInTheRealStore) {
    auto store = platform::system_credential_store();
    mcp::Keychain keychain(*store, "s https://s.example/");
    mcp::StoredCredentials record{"client", Json::parse(R"({"access_token":"t"})"), {"a"}, 17, {}};
    ASSERT_TRUE(keychain.save(record));
    EXPECT_EQ(keychain.load(), record);
    // The account is the keychain's own key with "oauth " before it.
    EXPECT_EQ(accounts(), (std::set<std::string>{"oauth s https://s.example/"}));

    // An earlier release's chunked value: read joined, cleared with its chunks.
    secret_store("oauth s https://s.example/", std::string("\x01"
                                                           "chunks 2 2"));
    // Neither piece is valid JSON alone; joined in order they read {"client_id":"c2"}.
    secret_store("oauth s https://s.example/ #2.0", R"({"client_id":)");
    secret_store("oauth s https://s.example/ #2.1", R"("c2"})");
    // The id "c2" instead of "client" shows that the chunked value replaced the record saved
    // above.
    EXPECT_EQ(keychain.load()->value().client_id, "c2");
    keychain.clear();
    EXPECT_EQ(accounts(), std::set<std::string>{});
    // An absent item is a successful load holding nothing, not an error.
    EXPECT_EQ(keychain.load(), std::nullopt);
}

}  // namespace
