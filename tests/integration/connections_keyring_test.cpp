// AI connection keys in a real Secret Service (gnome-keyring on a private
// session bus), through the headless driver's connection commands, and as
// secret-tool, a person's tool, finds them.
#include <gtest/gtest.h>

#include <filesystem>

#include "keyring_session.hpp"
#include "support/driver_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using core::Json;

namespace {

Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

class ConnectionsKeyring : public ::testing::Test {
  protected:
    // The key stored for the connection, as secret-tool finds it.
    std::optional<std::string> lookup(const std::string& id) {
        return account_testing::secret_lookup("BrindleWord AI", "connection " + id);
    }
    // No file in the data folder holds `text`.
    void expect_nowhere_on_disk(const std::string& text) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(testing_support::read_file(entry.path()).find(text), std::string::npos)
                << entry.path();
        }
    }

    account_testing::KeyringSession keyring;
    testing_support::TempDir data;
};

TEST_F(ConnectionsKeyring, KeysLiveOnlyInTheKeyringAndFollowTheConnection) {
    testing_support::DriverSession driver({"--data-dir", data.path().string()});
    Json saved = driver.call(
        cmd("ai_connection_save",
            {{"connection",
              {{"kind", "compatible"}, {"name", "local"}, {"url", "http://localhost:9/v1"}}},
             {"key", "sk-keyring-1"}}));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    std::string id = saved["ok"]["id"];
    EXPECT_EQ(lookup(id), "sk-keyring-1");
    expect_nowhere_on_disk("sk-keyring-1");

    // An edit without a key keeps it.
    Json edited = saved["ok"];
    edited["name"] = "renamed";
    ASSERT_TRUE(driver.call(cmd("ai_connection_save", {{"connection", edited}})).contains("ok"));
    EXPECT_EQ(lookup(id), "sk-keyring-1");
    // A new address without a key drops it.
    edited["url"] = "https://models.example/v1";
    ASSERT_TRUE(driver.call(cmd("ai_connection_save", {{"connection", edited}})).contains("ok"));
    EXPECT_EQ(lookup(id), std::nullopt);

    ASSERT_TRUE(driver.call(cmd("ai_connection_save", {{"connection", edited}, {"key", "sk-2"}}))
                    .contains("ok"));
    EXPECT_EQ(lookup(id), "sk-2");
    EXPECT_EQ(driver.call(cmd("ai_connection_remove", {{"id", id}})),
              Json::parse(R"({"ok":null})"));
    EXPECT_EQ(lookup(id), std::nullopt);
    EXPECT_EQ(driver.call(cmd("ai_connections")), Json::parse(R"({"ok":[]})"));
}

}  // namespace
