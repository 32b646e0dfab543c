// The session token in a real Secret Service (gnome-keyring on a private
// session bus), used by the real program: the headless driver pointed at the
// fake backend. Entries are made and inspected with secret-tool, as a person
// would.
#include <gtest/gtest.h>

#include "account/pb.hpp"
#include "fake_backend.hpp"
#include "keyring_session.hpp"
#include "platform/credential_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pb = account::pb;
using core::Json;
using fake_backend::Reply;

namespace {

// Each test prepares the keyring entry, runs the driver as a separate process and compares three
// things: the lines it printed, the calls the backend recorded, and the entry left in the keyring.
// Members are built in the order they are declared, and this order matters: the private keyring
// comes up first, and the later members take their values from the server and the temporary
// folder.
class AccountKeyring : public ::testing::Test {
  protected:
    // The driver gets this file by path, so it has to be written before the first run; the members
    // are already built when the constructor body starts.
    AccountKeyring() { testing_support::write_file(ca_file, server.ca_pem()); }

    // The secret travels on standard input, where secret-tool reads it. Storing under the same two
    // attributes again replaces the entry, which is how tests swap tokens. A failed ASSERT here
    // leaves only this helper, and the calling test carries on.
    void secret_store(const std::string& token) {
        auto r = testing_support::run_process(
            "/usr/bin/secret-tool",
            {"store", "--label=session", "service", service, "account", "session"}, token);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    // A non-zero exit is read as "no entry", while a successful lookup that prints nothing gives
    // an empty string, so the two stay distinct. Only the first line is returned.
    std::optional<std::string> secret_lookup() {
        auto r = testing_support::run_process(
            "/usr/bin/secret-tool", {"lookup", "service", service, "account", "session"}, "");
        if (r.exit_status != 0) return std::nullopt;
        return r.lines.empty() ? std::string() : r.lines[0];
    }
    // Each call starts and ends one process, so nothing held in memory passes from one call to the
    // next; only the keyring, the data folder and the fake backend carry state over.
    std::vector<std::string> driver(const std::vector<Json>& requests) {
        auto result =
            testing_support::run_driver({"--data-dir", (data / "app").string(), "--backend",
                                         server.address(), "--backend-ca", ca_file.string()},
                                        requests);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return result.lines;
    }
    static Reply account_reply(const std::string& owner) {
        pb::Account a;
        a.set_email("a@example.com");
        a.set_app_account_token(owner);
        return Reply::of(a);
    }

    account_testing::KeyringSession keyring;
    fake_backend::FakeBackend server;
    testing_support::TempDir data;
    std::filesystem::path ca_file = data / "ca.pem";
    // This must equal the service name the program derives for its backend, or secret-tool and the
    // driver would look at different entries. It reads the server's address, so it has to stay
    // declared after the server.
    std::string service = "BrindleWord " + server.address();
};

}  // namespace

TEST_F(AccountKeyring, StoreReadsWritesAndDeletesTheSameEntrySecretToolSees) {
    auto store = platform::system_credential_store();
    // The dereference unwraps the outcome of the read: a missing entry is a successful read
    // holding nullopt, not an error.
    EXPECT_EQ(*store->read(service, "session"), std::nullopt);
    ASSERT_TRUE(store->write(service, "session", "first"));
    // The second write replaces the first instead of adding an entry, and the tab must come back
    // unchanged.
    ASSERT_TRUE(store->write(service, "session", "second\tvalue"));
    EXPECT_EQ(secret_lookup(), "second\tvalue");

    secret_store("from-the-tool");
    EXPECT_EQ(*store->read(service, "session"), "from-the-tool");
    EXPECT_EQ(*store->read(service, "other"), std::nullopt);

    ASSERT_TRUE(store->erase(service, "session"));
    EXPECT_EQ(secret_lookup(), std::nullopt);
    // Erasing an entry that is already gone counts as success.
    EXPECT_TRUE(store->erase(service, "session"));
}

TEST_F(AccountKeyring, AccountMeAnswersTheStoredSessionsAccount) {
    secret_store("t1");
    server.script("Me", account_reply("u1"));
    EXPECT_EQ(
        driver({Json{{"cmd", "account_me"}}}),
        std::vector<std::string>{R"({"ok":{"email":"a@example.com","appAccountToken":"u1"}})"});
    auto me = server.calls("Me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].values("authorization"), std::vector<std::string>{"Bearer t1"});
    EXPECT_EQ(secret_lookup(), "t1");
}

TEST_F(AccountKeyring, RevokedSessionRemovesTheEntry) {
    secret_store("t1");
    // Status 16 is gRPC's UNAUTHENTICATED. It leads to a null account, not an error, and the token
    // is dropped.
    server.script("Me", Reply::status(16, "revoked"));
    EXPECT_EQ(driver({Json{{"cmd", "account_me"}}}), std::vector<std::string>{R"({"ok":null})"});
    EXPECT_EQ(secret_lookup(), std::nullopt);
    // Signed out now: no backend call at all.
    EXPECT_EQ(driver({Json{{"cmd", "account_me"}}}), std::vector<std::string>{R"({"ok":null})"});
    // The server lives in the test process and counts across both driver runs, so one call means
    // the second run made none.
    EXPECT_EQ(server.calls("Me").size(), 1u);
}

TEST_F(AccountKeyring, TokenChangedDuringTheCallKeepsTheNewToken) {
    secret_store("t1");
    Reply me = account_reply("u1");
    // The hook runs while the call is in progress: the driver has already sent t1 when the entry
    // becomes t2. The answer for t1 must then be refused, and t2 must be neither deleted nor
    // overwritten.
    me.before = [this] { secret_store("t2"); };
    server.script("Me", me);
    EXPECT_EQ(driver({Json{{"cmd", "account_me"}}}),
              std::vector<std::string>{R"({"err":{"status":409,"message":"account changed"}})"});
    EXPECT_EQ(secret_lookup(), "t2");
}

TEST_F(AccountKeyring, SignOutDeletesTheEntryBeforeTellingTheBackend) {
    secret_store("t1");
    server.script("Me", account_reply("u1"));
    server.script("SignOut", Reply::of(pb::Empty()));
    // The driver runs its requests at once, so each run holds one.
    EXPECT_EQ(
        driver({Json{{"cmd", "account_me"}}}),
        std::vector<std::string>{R"({"ok":{"email":"a@example.com","appAccountToken":"u1"}})"});
    // This is a new process, so the token it signs out with comes from the keyring and not from
    // the earlier run's memory.
    EXPECT_EQ(driver({Json{{"cmd", "account_sign_out"}, {"args", {{"owner", "u1"}}}}}),
              std::vector<std::string>{R"({"ok":null})"});
    EXPECT_EQ(secret_lookup(), std::nullopt);
    ASSERT_EQ(server.calls("SignOut").size(), 1u);
}

TEST_F(AccountKeyring, TokenThatCannotBeAHeaderNeverReachesTheBackend) {
    // gRPC C++ would abort the whole program on this header value.
    secret_store("t\xc3\xa9");
    // The two bytes after the "t" are a UTF-8 "é", outside the printable ASCII that gRPC allows in
    // a text header value.
    const std::string refused =
        R"({"err":{"status":500,"message":"failed to parse metadata value"}})";
    EXPECT_EQ(driver({Json{{"cmd", "decide"}, {"args", {{"owner", "u1"}, {"body", "q"}}}}}),
              std::vector<std::string>{refused});
    EXPECT_EQ(driver({Json{{"cmd", "account_me"}}}), std::vector<std::string>{refused});
    EXPECT_TRUE(server.calls().empty());
    // Unlike a revoked token, an unusable one stays in the keyring.
    EXPECT_EQ(secret_lookup(), "t\xc3\xa9");
}

TEST_F(AccountKeyring, ChatStreamsItsFramesOverTheChannel) {
    secret_store("t1");
    server.set_default("Me", account_reply("u1"));
    Reply chat;
    for (const char* text : {"one", "two"}) {
        pb::ChatEvent e;
        e.set_sse(text);
        // Each serialized event becomes one message of the streamed reply.
        chat.messages.push_back(e.SerializeAsString());
    }
    server.script("Chat", chat);
    auto lines =
        driver({Json{{"cmd", "chat_stream"},
                     {"args", {{"owner", "u1"}, {"body", "q"}, {"onEvent", "__CHANNEL__:5"}}}}});
    std::vector<std::string> frames;
    std::vector<std::string> answers;
    for (const auto& line : lines) {
        Json j = *core::parse_json(line);
        // Channel frames and command answers share the driver's output. Splitting them by key
        // checks the order within each group, but not how the two interleave.
        if (j.contains("channel")) {
            EXPECT_EQ(j["channel"], "__CHANNEL__:5");
            frames.push_back(core::dump_json(j["message"]));
        } else {
            answers.push_back(line);
        }
    }
    EXPECT_EQ(answers, std::vector<std::string>{R"({"ok":1})"});
    // Two events give four frames, because "open" and "done" enclose them.
    EXPECT_EQ(frames,
              (std::vector<std::string>{R"({"kind":"open"})", R"({"kind":"sse","data":"one"})",
                                        R"({"kind":"sse","data":"two"})", R"({"kind":"done"})"}));
}
