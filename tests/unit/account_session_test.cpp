// The session records on an in-memory credential store: which token is
// forgotten when, how a sign-out is refused, the sign-out window, and the
// record of which account the local cloud data belongs to.
#include <gtest/gtest.h>

#include "account/session.hpp"
#include "core/crypto.hpp"
#include "support/temp_dir.hpp"

using account::Session;

namespace {

// Each test gets a new fixture object, and with it an empty store and a session without history.
class AccountSession : public ::testing::Test {
  protected:
    // Writes to the store directly, without the session taking part, so a test can play a sign-in
    // that happened elsewhere. The session's generation does not move.
    void store(const std::string& token) {
        ASSERT_TRUE(credentials->write(session.service(), "session", token));
    }
    // The read result is unwrapped without a check, so this is only for a store that still
    // answers, not for use after fail_with.
    std::optional<std::string> stored() { return *credentials->read(session.service(), "session"); }

    // Must stay declared before session: members are initialised in order, and session receives
    // this pointer.
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    Session session{credentials, "https://backend.example"};
};

}  // namespace

TEST_F(AccountSession, TokenLivesUnderTheBackendsServiceName) {
    // The backend address is part of the service name, so tokens for different backends are kept
    // apart.
    EXPECT_EQ(session.service(), "BrindleWord https://backend.example");
    EXPECT_FALSE(session.token());
    store("t1");
    EXPECT_EQ(session.token(), "t1");
    EXPECT_TRUE(session.same_file_account("t1"));
    EXPECT_EQ(account::Failure::of(session.same_file_account("t2").error()),
              account::Failure::of(account::account_changed_error()));

    // A store that cannot be asked reads as signed out.
    credentials->fail_with("no Secret Service");
    EXPECT_FALSE(session.token());
    EXPECT_FALSE(session.same_file_account("t1"));
}

TEST_F(AccountSession, OnlyTheRejectedTokenIsForgotten) {
    store("old");
    // Taken before the token is replaced, so that the checks below can tell whether forgetting
    // really happened.
    auto [token, generation] = *session.token_with_generation();
    store("new");  // a sign-in replaced it meanwhile
    // A late rejection of the old token must not sign the user out of the new session. The
    // unchanged generation shows that the call did nothing; only a token that is really removed
    // moves it, by one.
    session.forget_token_if("old");
    EXPECT_EQ(stored(), "new");
    EXPECT_EQ(session.generation(), generation);

    session.forget_token_if("new");
    EXPECT_FALSE(stored());
    EXPECT_EQ(session.generation(), generation + 1);
}

TEST_F(AccountSession, RememberedOwnerCountsOnlyForItsToken) {
    // Nothing is stored yet, so there is no session this owner could belong to. The token has to
    // be stored first.
    EXPECT_EQ(account::Failure::of(session.remember_owner("t1", "u1").error()),
              account::Failure::of(account::account_changed_error()));
    store("t1");
    ASSERT_TRUE(session.remember_owner("t1", "u1"));
    EXPECT_EQ(session.remembered_owner("t1"), "u1");
    EXPECT_FALSE(session.remembered_owner("t2"));

    EXPECT_TRUE(account::check_owner("u1", "u1"));
    EXPECT_FALSE(account::check_owner("u1", "u2"));
    // Two empty ids are equal, but an empty owner does not count as a match.
    EXPECT_FALSE(account::check_owner("", ""));
}

TEST_F(AccountSession, EndSessionOnlyForTheSessionTheCallerSaw) {
    store("t1");
    ASSERT_TRUE(session.remember_owner("t1", "u1"));
    EXPECT_EQ(account::Failure::of(session.begin_sign_out("u2").error()),
              account::Failure::of(account::account_changed_error()));
    EXPECT_EQ(account::Failure::of(session.begin_sign_out("").error()),
              account::Failure::of(account::account_changed_error()));

    // The result pairs the token with the epoch at the time of the check. Handing both to
    // end_session lets it refuse when the session has changed in between.
    auto seen = session.begin_sign_out("u1");
    ASSERT_TRUE(seen);
    ASSERT_TRUE(session.end_session(seen->first, seen->second));
    EXPECT_FALSE(stored());
    // A second sign-out that checked the same session: the first one won.
    EXPECT_EQ(account::Failure::of(session.end_session(seen->first, seen->second).error()),
              account::Failure::of(account::account_changed_error()));

    // Nothing stored and nothing seen: still ends, moves the epoch and stops
    // a running sign-in.
    core::TaskHandle sign_in{std::stop_source()};
    session.replace_sign_in(sign_in);
    std::uint32_t epoch = session.epoch();
    ASSERT_TRUE(session.end_session(std::nullopt, epoch));
    EXPECT_EQ(session.epoch(), epoch + 1);
    // The handle kept here shares its stop state with the copy given to the session, so the
    // request can be seen from outside.
    EXPECT_TRUE(sign_in.token().stop_requested());

    // A token seen that is no longer the stored one.
    store("t2");
    // The epoch is current, so the refusal comes from the token alone, and the stored t2 is left
    // in place.
    EXPECT_FALSE(session.end_session(std::string("t3"), session.epoch()));
    EXPECT_EQ(stored(), "t2");
}

TEST_F(AccountSession, SignedOutWindowIsSixHundredSeconds) {
    auto now = std::chrono::steady_clock::now();
    // The session reads the local variable through the reference, so adding to now moves its clock
    // without any waiting.
    session.set_clock([&] { return now; });
    session.record_sign_out("u1");
    now += std::chrono::seconds(599);
    EXPECT_TRUE(session.signed_out_recently("u1"));
    EXPECT_FALSE(session.signed_out_recently("u2"));
    now += std::chrono::seconds(1);
    // The end is exclusive: 599 seconds are still inside the window, exactly 600 are not.
    EXPECT_FALSE(session.signed_out_recently("u1"));

    session.record_sign_out("u1");
    // Clearing names an owner, and another owner's entry is left alone.
    session.clear_sign_out("u2");
    EXPECT_TRUE(session.signed_out_recently("u1"));
    session.clear_sign_out("u1");
    EXPECT_FALSE(session.signed_out_recently("u1"));
}

TEST_F(AccountSession, OwnerFileIsWrittenOnlyForAConfirmedOwner) {
    testing_support::TempDir data;
    auto file = data / "backup-owner.json";
    EXPECT_EQ(account::Failure::of(session.file_owner(data.path(), "u1").error()),
              account::Failure::of(account::sign_in_error()));

    store("t1");
    // Not confirmed in this run and no record: the data is not released.
    EXPECT_EQ(account::Failure::of(session.file_owner(data.path(), "u1").error()),
              account::Failure::of(account::account_changed_error()));
    EXPECT_FALSE(std::filesystem::exists(file));

    // The quote in the id makes sure that the owner is escaped when the file is written.
    ASSERT_TRUE(session.remember_owner("t1", "u\"1"));
    EXPECT_EQ(account::Failure::of(session.file_owner(data.path(), "other").error()),
              account::Failure::of(account::account_changed_error()));
    ASSERT_EQ(session.file_owner(data.path(), "u\"1"), "t1");
    // The record is a JSON array of the token's SHA-256 and the owner id, so the token itself is
    // not written to disk.
    std::string expected = "[\"" + core::sha256_hex("t1") + "\",\"u\\\"1\"]";
    EXPECT_EQ(testing_support::read_file(file), expected);
    // The same pair again does not rewrite the file.
    auto written = std::filesystem::last_write_time(file);
    // The time is set back an hour so that a rewrite would show even on a file system with coarse
    // timestamps.
    std::filesystem::last_write_time(file, written - std::chrono::hours(1));
    ASSERT_TRUE(session.file_owner(data.path(), "u\"1"));
    EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
}

TEST_F(AccountSession, OwnerFileAfterARestart) {
    testing_support::TempDir data;
    auto file = data / "backup-owner.json";
    store("t1");
    // Nothing is remembered in this session, as after a fresh start, so the file alone decides. A
    // null counts as no record and gives 409. The second row is refused right after the first
    // succeeded for the same token and owner, so a release is not carried over to the next call.
    const std::pair<std::string, bool> cases[] = {
        {"[\"" + core::sha256_hex("t1") + "\",\"u1\"]", true},
        {"[\"" + core::sha256_hex("t0") + "\",\"u1\"]", false},  // another token's record
        {"null", false},
    };
    for (const auto& [content, released] : cases) {
        testing_support::write_file(file, content);
        auto owner = session.file_owner(data.path(), "u1");
        EXPECT_EQ(owner.has_value(), released) << content;
        if (!released) {
            EXPECT_EQ(owner.error().status, 409) << content;
        }
    }
    // None of these is an array of exactly two strings. They give 500 instead of 409, which keeps
    // a damaged file apart from one that belongs to another account.
    for (const char* broken : {"[\"a\",\"b\",\"c\"]", "5", "{\"a\":1}", "[1,2]", "[\"a\""}) {
        testing_support::write_file(file, broken);
        auto owner = session.file_owner(data.path(), "u1");
        ASSERT_FALSE(owner) << broken;
        EXPECT_EQ(account::Failure::of(owner.error()).status, 500) << broken;
        // Only the start is compared, because the rest of the message may differ from one kind of
        // damage to the next.
        EXPECT_TRUE(
            owner.error().message.starts_with("backup-owner.json 파일의 모양이 맞지 않습니다: "))
            << owner.error().message;
    }
}
