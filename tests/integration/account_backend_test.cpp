// The account commands and the call layer against the fake backend over TLS
// on loopback, through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "account_harness.hpp"
#include "core/log.hpp"

namespace pb = account::pb;
using account_testing::Harness;
using core::Json;
using fake_backend::LoggedCall;
using fake_backend::Reply;

namespace {

// These are gRPC status codes as numbers, the form in which a scripted Reply carries them. The
// tests write other codes in place, such as 7 where the page then sees PermissionDenied and 8
// where it sees ResourceExhausted.
constexpr int kUnauthenticated = 16;
constexpr int kUnavailable = 14;

using Clock = std::chrono::system_clock;

// The deadline the client sent lies `seconds` after a moment while the
// command ran, give or take the protocol's rounding.
void expect_deadline(const LoggedCall& call, int seconds, Clock::time_point before,
                     Clock::time_point after) {
    // A failed ASSERT returns from this helper only, so the calling test goes on. It also keeps
    // the two lines below from dereferencing an empty deadline.
    ASSERT_TRUE(call.deadline) << call.method;
    // The command fixed its deadline somewhere between the two moments, so the lower bound counts
    // from `before` and the upper from `after`, each widened by one second. For 240 seconds and a
    // command that ran from 10.0 to 10.2, a deadline from 249.0 to 251.2 passes.
    EXPECT_GE(*call.deadline, before + std::chrono::seconds(seconds - 1)) << call.method;
    EXPECT_LE(*call.deadline, after + std::chrono::seconds(seconds + 1)) << call.method;
}

// Builds a streamed answer with one message per entry. An empty optional gives an event whose sse
// field was never set, which is not the same as an event with empty text: the chat tests expect no
// frame for it.
Reply chat_events(std::vector<std::optional<std::string>> events) {
    Reply r;
    for (auto& e : events) {
        pb::ChatEvent event;
        if (e) event.set_sse(*e);
        r.messages.push_back(event.SerializeAsString());
    }
    // The status is left at its default, with which a chat ends in a "done" frame. A test that
    // wants a failure after these events sets code, message and trailers on the result.
    return r;
}

Reply decide_answers(const std::string& answers) {
    pb::DecideResponse response;
    response.set_answers(answers);
    return Reply::of(response);
}

pb::ModelList two_models() {
    pb::ModelList list;
    auto* m = list.add_models();
    m->set_id("fast");
    m->set_name("Fast");
    m->set_tier(1);
    // This is 2^53 + 1, the smallest positive integer a double cannot hold. If the value went
    // through a double on its way to the page, it would come out as 9007199254740992 and the
    // comparison in the model list test would fail.
    m->set_est_credits(9'007'199'254'740'993);
    m->add_supported_efforts("low");
    // Only the id is set, so this model shows what the page gets for fields the backend left out:
    // empty strings, zeros, false and an empty list.
    list.add_models()->set_id("bare");
    list.set_default_id("fast");
    return list;
}

}  // namespace

// --- The call layer: page-visible results where gRPC C++ says otherwise. ---

using AccountCallLayer = Harness;

// Both replies end with OK on the wire, yet neither yields a usable message. The page must get a
// 500 with "Internal" in both cases. Scripted replies are used up in the order they were added,
// one per call.
TEST_F(AccountCallLayer, AnswersGrpcWouldMisreport) {
    store("t1");
    Reply missing;  // OK without a message
    Reply undecodable;
    // The length is given explicitly so that the string is built from exactly three bytes: the tag
    // of field 1, a length of one, and 0xff, a byte that cannot occur in UTF-8.
    undecodable.messages.push_back(std::string("\x0a\x01\xff", 3));  // email not UTF-8
    server.script("Me", missing);
    server.script("Me", undecodable);
    EXPECT_EQ(run("account_me"),
              R"({"err":{"status":500,"message":"Missing response message.","grpc":"Internal"}})");
    auto decoded = call("account_me");
    ASSERT_TRUE(decoded.is_error());
    EXPECT_EQ(decoded.json["status"], 500);
    EXPECT_EQ(decoded.json["grpc"], "Internal");
    EXPECT_TRUE(decoded.json["message"].get<std::string>().starts_with(
        "failed to decode Protobuf message: brindle.v1.Account"));
    // Neither failure says anything about the token, so it must stay stored. Only an
    // Unauthenticated answer makes the commands below forget it.
    EXPECT_EQ(stored(), "t1");
}

TEST_F(AccountCallLayer, AnswerSizeLimitIs128MiB) {
    auto client = module.backend.client();
    ASSERT_TRUE(client);
    // Sends one answer whose encoded size is exactly `encoded` bytes, through the client directly,
    // since the test needs the error value as well as the image.
    auto preview = [&](std::size_t encoded) {
        // One tag byte and a four-byte length before the image.
        Reply reply;
        {
            // The four-byte length holds only for images from 2^21 to 2^28 - 1 bytes. At the limit
            // the image has 134217723 bytes, and 1 + 4 + 134217723 gives 134217728; a much smaller
            // `encoded` would make the message shorter than asked for. The block releases this
            // message before the call, so its large buffer is not held beside the encoded copy.
            pb::CommunityPreview p;
            p.set_image(std::string(encoded - 5, 'x'));
            reply.messages.push_back(p.SerializeAsString());
        }
        server.script("GetCommunityPreview", std::move(reply));
        return client->get_community_preview(account::plain(pb::CommunityFormId()));
    };
    // The limit itself is still accepted; the first refused size is one byte more, as the second
    // half shows.
    auto exact = preview(account::kMaxAnswerBytes);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->message.image().size(), account::kMaxAnswerBytes - 5);

    auto over = preview(account::kMaxAnswerBytes + 1);
    ASSERT_FALSE(over);
    // The failure carries the status 413 for the page, and its text names both the size found and
    // the limit, so a change to the limit must change this text too.
    account::Failure f = account::Failure::from(over.error());
    EXPECT_EQ(f.status, 413);
    EXPECT_EQ(f.grpc, "OutOfRange");
    EXPECT_EQ(f.message,
              "Error, decoded message length too large: found 134217729 bytes, the limit is: "
              "134217728 bytes");
}

TEST_F(AccountCallLayer, ClientStreamSendsEveryPartThenReadsOneAnswer) {
    auto client = module.backend.client();
    ASSERT_TRUE(client);
    std::vector<pb::SyncRecordPart> parts(3);
    parts[0].mutable_record()->set_kind("conversation");
    parts[0].mutable_record()->set_deferred_value_bytes(4);
    parts[1].set_chunk("ab");
    // An empty chunk is still a part of its own. It must reach the server as a third message and
    // not be dropped as having nothing to send.
    parts[2].set_chunk("");
    std::size_t sent = 0;
    // The source hands out one part per call and ends the stream with nullopt. It refers to `sent`
    // and `parts` by reference, so both must outlive the request, and setting `sent` back to zero
    // rewinds the same request for the second push.
    pb::SyncRecordParts next = [&]() -> std::optional<pb::SyncRecordPart> {
        if (sent == parts.size()) return std::nullopt;
        return parts[sent++];
    };
    auto request = account::streaming_with_token(next, "t1");
    ASSERT_TRUE(request);

    pb::PushSyncResponse answer;
    answer.add_rejected()->set_kind("conversation");
    server.script("PushLargeSyncRecord", Reply::of(answer));
    auto pushed = client->push_large_sync_record(*request);
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->message.rejected(0).kind(), "conversation");
    auto call = server.calls("PushLargeSyncRecord");
    ASSERT_EQ(call.size(), 1u);
    ASSERT_EQ(call[0].requests.size(), 3u);
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(call[0].requests[i], parts[i].SerializeAsString()) << i;
    EXPECT_EQ(call[0].values("authorization"), std::vector<std::string>{"Bearer t1"});
    // This upload carries no deadline, unlike account_me or decide, which send one of 240 seconds.
    EXPECT_FALSE(call[0].deadline);

    // A server that ends without its answer.
    sent = 0;
    server.script("PushLargeSyncRecord", Reply());
    // The status is OK but there is no answer message, so the client stream must give the same
    // failure as the unary call in the first test.
    auto missing = client->push_large_sync_record(*request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(account::Failure::from(missing.error()),
              (account::Failure{500, "Missing response message.", "Internal", {}, {}}));
}

TEST_F(AccountCallLayer, BackendMetadataReachesTheFailure) {
    store("t1");
    // In the trailers the upstream status replaces the one that would follow from the gRPC code:
    // Unavailable alone gives 502 here, but with 429 in the trailers the page sees 429 and the
    // retry delay.
    Reply trailers = Reply::status(kUnavailable, "slow down",
                                   {{"x-upstream-status", "429"},
                                    {"x-upstream-retry-after", "17"},
                                    {"x-brindle-reason", "cloud_conflict"}});
    Reply headers = Reply::status(kUnavailable, "gateway");
    // The same key in the initial metadata must be ignored. If it were read, the second answer
    // would have the status 401 instead of 502.
    headers.initial_metadata = {{"x-upstream-status", "401"}};
    server.script("Me", trailers);
    server.script("Me", headers);
    EXPECT_EQ(
        run("account_me"),
        R"({"err":{"status":429,"message":"slow down","grpc":"Unavailable","retryAfter":"17"}})");
    EXPECT_EQ(run("account_me"),
              R"({"err":{"status":502,"message":"gateway","grpc":"Unavailable"}})");

    // The JSON for the page has no reason field, so the reason can be checked only on the failure
    // value, which a direct call returns.
    auto client = module.backend.client();
    server.script("Me", trailers);
    auto direct = client->me(*account::with_token(pb::Empty(), "t1"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(account::Failure::from(direct.error()).reason, "cloud_conflict");
}

TEST_F(AccountCallLayer, StatusesTheBackendSentAreNotTransportFailures) {
    // Only a status gRPC made from a broken connection counts as the backend
    // being unavailable; the backend's own Internal is a local failure.
    store("t1");
    // The three codes come from the server itself, over a working connection, so they map to 500.
    // The next test shows the other side: a connection that cannot be made gives 503 and
    // "Unavailable".
    for (auto [code, grpc] :
         {std::pair{13, "Internal"}, std::pair{2, "Unknown"}, std::pair{1, "Cancelled"}}) {
        server.script("Me", Reply::status(code, "boom"));
        EXPECT_EQ(run("account_me"),
                  std::string(R"({"err":{"status":500,"message":"boom","grpc":")") + grpc + "\"}}");
    }
}

TEST_F(AccountCallLayer, UnreachableOrUntrustedBackendIsUnavailable) {
    account::Endpoint closed{"https://127.0.0.1:1"};
    // The endpoint is made from the address alone, without the harness's trust settings, so the
    // TLS handshake with the fake server's certificate has to fail.
    account::Endpoint untrusted{server.address()};  // system trust store only
    for (const auto& endpoint : {closed, untrusted}) {
        account::Module other(endpoint, credentials);
        // Without a stored token account_me would answer null before it tried to connect, and the
        // test would prove nothing. The token goes under the service name of this module's own
        // session.
        ASSERT_TRUE(credentials->write(other.session.service(), "session", "t1"));
        auto me = account::account_me(other);
        ASSERT_FALSE(me) << endpoint.address;
        auto failure = account::Failure::of(me.error());
        EXPECT_EQ(failure.status, 503) << failure.message;
        EXPECT_EQ(failure.grpc, "Unavailable");
    }
    // The handshake failed before a request could be sent, so the token did not reach the
    // untrusted server.
    EXPECT_TRUE(server.calls("Me").empty());
}

TEST_F(AccountCallLayer, ChannelIsBuiltOnceAndRetriedAfterAFailedSetUp) {
    account::Module fresh(account_testing::endpoint_of(server), credentials);
    ::setenv("SSL_CERT_FILE", "/nonexistent/trust.pem", 1);
    // The trust store is read when the client is first asked for, not when the module is
    // constructed, so the variable has to be set around this call. It is unset again before the
    // two threads start, because changing the environment while other threads may read it is a
    // data race.
    auto failed = fresh.backend.client();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(failed);
    EXPECT_EQ(account::Failure::of(failed.error()).status, 500);
    EXPECT_TRUE(failed.error().message.starts_with("cannot read the system trust store"))
        << failed.error().message;

    // The earlier failure must not be kept: the same backend succeeds now. Two callers race for
    // the first build, and both must end up with one channel rather than one each.
    auto first = std::async(std::launch::async, [&] { return fresh.backend.client(); });
    auto second = std::async(std::launch::async, [&] { return fresh.backend.client(); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->channel(), b->channel());

    account::Endpoint bad{"http://127.0.0.1:1"};
    // A plain http address is refused when the client is asked for, before a connection is tried,
    // and so counts as a local 500 rather than an unavailable backend's 503.
    auto refused = account::Backend(bad).client();
    ASSERT_FALSE(refused);
    EXPECT_EQ(account::Failure::of(refused.error()).status, 500);
}

// --- Session and owner checks. ---

using AccountChecks = Harness;

TEST_F(AccountChecks, WithoutATokenNothingReachesTheBackend) {
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", "q"}}),
              R"({"err":{"status":401,"message":"sign in"}})");
    EXPECT_EQ(run("chat_stream", {{"owner", "u1"}, {"body", "q"}, {"onEvent", "__CHANNEL__:1"}}),
              R"({"err":{"status":401,"message":"sign in"}})");
    EXPECT_EQ(run("account_delete", {{"owner", "u1"}}),
              R"({"err":{"status":401,"message":"sign in"}})");
    // Having no session is a normal answer for account_me, so it gives null where the other
    // commands give a 401. The 401 has no grpc field because it was made locally, without a
    // backend status.
    EXPECT_EQ(run("account_me"), R"({"ok":null})");
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(AccountChecks, OwnerIsLearnedOnceThenAnsweredFromMemory) {
    sign_in_as("u1");
    server.set_default("Decide", decide_answers("yes"));

    // The first decide has to ask Me who owns the token; the second finds the owner in memory. The
    // counts below show this as one Me against two Decide calls.
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", "q"}}), R"({"ok":{"answers":"yes"}})");
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", "q"}}), R"({"ok":{"answers":"yes"}})");
    EXPECT_EQ(server.calls("Me").size(), 1u);
    // Another owner, and the empty owner, never pass; no call is made for them.
    EXPECT_EQ(run("decide", {{"owner", "u2"}, {"body", "q"}}),
              R"({"err":{"status":409,"message":"account changed"}})");
    EXPECT_EQ(run("decide", {{"owner", ""}, {"body", "q"}}),
              R"({"err":{"status":409,"message":"account changed"}})");
    EXPECT_EQ(server.calls("Me").size(), 1u);
    EXPECT_EQ(server.calls("Decide").size(), 2u);
}

// The backend's own account id is empty here, so the two owners are equal as strings. An empty
// owner must still be refused, or accounts without an id would pass for one another. The Me call
// is made, the Decide call is not.
TEST_F(AccountChecks, EmptyOwnerFailsAfterOneMe) {
    sign_in_as("");
    EXPECT_EQ(run("decide", {{"owner", ""}, {"body", "q"}}),
              R"({"err":{"status":409,"message":"account changed"}})");
    EXPECT_EQ(server.calls("Me").size(), 1u);
    EXPECT_TRUE(server.calls("Decide").empty());
}

TEST_F(AccountChecks, RejectedTokenIsForgotten) {
    store("t1");
    // The refusal comes from the owner check's Me call, before Decide is sent. It removes the
    // stored token, so the second attempt stops at "sign in" without another Me.
    server.script("Me", Reply::status(kUnauthenticated, "expired"));
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", "q"}}),
              R"({"err":{"status":401,"message":"expired","grpc":"Unauthenticated"}})");
    EXPECT_FALSE(stored());
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", "q"}}),
              R"({"err":{"status":401,"message":"sign in"}})");
    EXPECT_EQ(server.calls("Me").size(), 1u);
}

TEST_F(AccountChecks, TokenReplacedWhileMeRunsIsAccountChanged) {
    store("t1");
    Reply me = account_reply("u1");
    // The hook stores another token while the backend is still working on Me, so the answer for t1
    // arrives when t2 is already the current token.
    me.before = [this] { store("t2"); };
    server.script("Me", me);
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", "q"}}),
              R"({"err":{"status":409,"message":"account changed"}})");
    // The late answer must not be remembered as the owner of t1, and refusing the command must
    // leave the newer token t2 in place.
    EXPECT_FALSE(module.session.remembered_owner("t1"));
    EXPECT_EQ(stored(), "t2");
}

// --- account_me, account_sign_out, account_delete. ---

using AccountCommands = Harness;

TEST_F(AccountCommands, MeAnswersTheAccountAndRemembersItsOwner) {
    store("t1");
    server.script("Me", account_reply("u1"));
    auto before = Clock::now();
    EXPECT_EQ(run("account_me"), R"({"ok":{"email":"a@example.com","appAccountToken":"u1"}})");
    auto after = Clock::now();
    // account_me also fills the owner memory that the other commands consult, so a following
    // command need not ask Me again.
    EXPECT_EQ(module.session.remembered_owner("t1"), "u1");
    auto me = server.calls("Me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].values("authorization"), std::vector<std::string>{"Bearer t1"});
    expect_deadline(me[0], 240, before, after);

    // Fields the backend left out are empty strings.
    server.script("Me", Reply::of(pb::Account()));
    EXPECT_EQ(run("account_me"), R"({"ok":{"email":"","appAccountToken":""}})");
}

// An Unauthenticated answer means "not signed in" here, so the page gets null and not an error. In
// decide the same answer is passed on as a 401.
TEST_F(AccountCommands, MeAfterRevocationIsNullAndForgetsTheToken) {
    store("t1");
    std::uint32_t generation = module.session.generation();
    server.script("Me", Reply::status(kUnauthenticated, "revoked"));
    EXPECT_EQ(run("account_me"), R"({"ok":null})");
    EXPECT_FALSE(stored());
    // Forgetting the token moves the generation on by exactly one. The second account_me finds no
    // token and makes no call, which the count of one Me below confirms.
    EXPECT_EQ(module.session.generation(), generation + 1);
    EXPECT_EQ(run("account_me"), R"({"ok":null})");
    EXPECT_EQ(server.calls("Me").size(), 1u);

    // Other refusals are answered and leave the token alone.
    store("t2");
    server.script("Me", Reply::status(7, "no"));
    EXPECT_EQ(run("account_me"),
              R"({"err":{"status":403,"message":"no","grpc":"PermissionDenied"}})");
    EXPECT_EQ(stored(), "t2");
}

TEST_F(AccountCommands, MeWhoseTokenChangedMeanwhileIsAccountChanged) {
    store("t1");
    Reply me = account_reply("u1");
    me.before = [this] { store("t2"); };
    server.script("Me", me);
    EXPECT_EQ(run("account_me"), R"({"err":{"status":409,"message":"account changed"}})");
    EXPECT_EQ(stored(), "t2");
}

TEST_F(AccountCommands, SignOutEndsLocallyFirstThenTellsTheBackend) {
    store("t1");
    server.script("Me", account_reply("u1"));
    // This confirms u1 as the owner of t1. Without it a sign-out for u2 would have nothing to
    // contradict and would go through, as the next test shows for a token whose owner is not
    // known.
    ASSERT_EQ(run("account_me"), R"({"ok":{"email":"a@example.com","appAccountToken":"u1"}})");
    // The backend's answer does not matter.
    server.script("SignOut", Reply::status(kUnavailable, "down"));
    std::uint32_t epoch = module.session.epoch();

    // The wrong owner is refused before anything changes: the token stays, and the backend hears
    // nothing.
    EXPECT_EQ(run("account_sign_out", {{"owner", "u2"}}),
              R"({"err":{"status":409,"message":"account changed"}})");
    EXPECT_EQ(stored(), "t1");
    EXPECT_TRUE(server.calls("SignOut").empty());

    auto before = Clock::now();
    // The answer is a success and the token is gone although the backend refuses with "down". The
    // epoch goes up by one and the owner is noted as recently signed out.
    EXPECT_EQ(run("account_sign_out", {{"owner", "u1"}}), R"({"ok":null})");
    auto after = Clock::now();
    EXPECT_FALSE(stored());
    EXPECT_EQ(module.session.epoch(), epoch + 1);
    EXPECT_TRUE(module.session.signed_out_recently("u1"));
    auto sign_out = server.calls("SignOut");
    ASSERT_EQ(sign_out.size(), 1u);
    EXPECT_EQ(sign_out[0].values("authorization"), std::vector<std::string>{"Bearer t1"});
    // Sign-out gives the backend 5 seconds, where the other deadlines checked in these tests are
    // 240.
    expect_deadline(sign_out[0], 5, before, after);
}

TEST_F(AccountCommands, SignOutWithoutASessionStillSignsOut) {
    // The handle stands for a sign-in still under way. Signing out must request its stop, or it
    // could finish later and sign the user in again.
    core::TaskHandle sign_in{std::stop_source()};
    module.session.replace_sign_in(sign_in);
    std::uint32_t epoch = module.session.epoch();
    EXPECT_EQ(run("account_sign_out", {{"owner", ""}}), R"({"ok":null})");
    EXPECT_EQ(module.session.epoch(), epoch + 1);
    EXPECT_TRUE(sign_in.token().stop_requested());
    EXPECT_TRUE(module.session.signed_out_recently(""));
    // With no token stored there is nothing to revoke, so the sign-out stays local, yet it counts
    // in the epoch like any other.
    EXPECT_TRUE(server.calls().empty());

    // No owner confirmed for the stored token: nothing to contradict.
    store("t1");
    EXPECT_EQ(run("account_sign_out", {{"owner", ""}}), R"({"ok":null})");
    EXPECT_FALSE(stored());
}

// Two accounts with queued backups, a file beside the accounts folder, and a folder beside the
// whole data folder. Deleting one account may touch only its own folder; the rest are there to
// show damage if a path reaches too far.
class AccountDelete : public Harness {
  protected:
    AccountDelete() {
        namespace fs = std::filesystem;
        for (const char* dir :
             {"accounts/u1/backups/doc", "accounts/u1/skills", "accounts/u2/backups/doc"})
            fs::create_directories(data / dir);
        testing_support::write_file(data / "accounts/u1/backups/.queue.lock", "");
        testing_support::write_file(data / "accounts/u1/backups/doc/v1", "queued");
        testing_support::write_file(data / "accounts/u1/skills/s.json", "{}");
        testing_support::write_file(data / "accounts/u2/backups/doc/v1", "someone else's");
        testing_support::write_file(data / "recent-documents.json", "[]");
        fs::create_directories(outside);
        testing_support::write_file(outside / "keep", "x");
        store("t1");
    }
    // Initialised before the constructor body runs, so the body can create it. The name is derived
    // from the data folder's own name, and the path goes through that folder, which therefore has
    // to exist while the path is used.
    std::filesystem::path outside = data / "../" / (data.path().filename().string() + "-outside");
    ~AccountDelete() override { std::filesystem::remove_all(outside); }
};

TEST_F(AccountDelete, NothingLocalChangesUntilTheBackendConfirms) {
    server.set_default("Me", account_reply("u1"));
    EXPECT_EQ(run("account_delete", {{"owner", "u2"}}),
              R"({"err":{"status":409,"message":"account changed"}})");
    EXPECT_TRUE(server.calls("DeleteAccount").empty());

    server.script("DeleteAccount", Reply::status(7, "not now"));
    // The sign-out mark serves as a probe. A refused deletion must leave it as it is; the
    // confirmed deletion in the next test must clear it.
    module.session.record_sign_out("u1");
    EXPECT_EQ(run("account_delete", {{"owner", "u1"}}),
              R"({"err":{"status":403,"message":"not now","grpc":"PermissionDenied"}})");
    EXPECT_TRUE(std::filesystem::exists(data / "accounts/u1/backups/doc/v1"));
    EXPECT_EQ(stored(), "t1");
    EXPECT_TRUE(module.session.signed_out_recently("u1"));
}

TEST_F(AccountDelete, ConfirmedDeletionRemovesTheAccountsFolder) {
    server.set_default("Me", account_reply("u1"));
    server.script("DeleteAccount", Reply::of(pb::Empty()));
    module.session.record_sign_out("u1");
    std::uint32_t epoch = module.session.epoch();

    auto before = Clock::now();
    EXPECT_EQ(run("account_delete", {{"owner", "u1"}}), R"({"ok":null})");
    auto after = Clock::now();
    EXPECT_FALSE(std::filesystem::exists(data / "accounts/u1"));
    EXPECT_TRUE(std::filesystem::exists(data / "accounts/u2/backups/doc/v1"));
    EXPECT_FALSE(stored());
    // A confirmed deletion also ends the session: the token is gone and the epoch moves on by one,
    // as after a sign-out, but u1 is no longer listed as recently signed out.
    EXPECT_EQ(module.session.epoch(), epoch + 1);
    EXPECT_FALSE(module.session.signed_out_recently("u1"));
    auto deleted = server.calls("DeleteAccount");
    ASSERT_EQ(deleted.size(), 1u);
    expect_deadline(deleted[0], 240, before, after);
}

TEST_F(AccountDelete, AnAccountIdThatIsNotOneFolderNameRemovesNothing) {
    std::vector<std::string> logged;
    // The sink writes into a local vector, so it must be removed before the test ends; otherwise
    // later log lines would go to a destroyed object.
    core::log::set_sink([&](core::log::Level, std::string_view target, std::string_view text) {
        if (target == "cloud_queue") logged.emplace_back(text);
    });
    // Joined to the accounts folder, ".." and "u1/../.." both lead to the data folder, "../x" to a
    // folder beside accounts, and "." to the accounts folder itself. Removing the first two would
    // wipe everything set up inside the data folder.
    for (const char* owner : {"..", "../x", "u1/../..", "."}) {
        store(std::string("t-") + owner);
        server.script("Me", account_reply(owner));
        server.script("DeleteAccount", Reply::of(pb::Empty()));
        // The backend has already deleted the account, so the command still succeeds when the
        // local folder is left alone. The problem appears only in the log, with one line for each
        // of the four ids.
        EXPECT_EQ(run("account_delete", {{"owner", owner}}), R"({"ok":null})") << owner;
    }
    core::log::set_sink(nullptr);
    EXPECT_TRUE(std::filesystem::exists(data / "accounts/u1/backups/doc/v1"));
    EXPECT_TRUE(std::filesystem::exists(data / "accounts/u2/backups/doc/v1"));
    EXPECT_TRUE(std::filesystem::exists(data / "recent-documents.json"));
    EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_TRUE(logged[0].starts_with("지운 계정의 기기 자료를 지우지 못했습니다: ")) << logged[0];
}

// --- decide and the model lists. ---

using AccountAi = Harness;

TEST_F(AccountAi, DecidePassesTheBodyThroughUntouched) {
    sign_in_as("u1");
    // The answer holds a real line break and quotes. In the expected JSON they appear escaped,
    // which is the only change the text may undergo.
    server.script("Decide", decide_answers("줄 바꿈\n\"ok\""));
    std::string body = R"({"q":"가나다","n":1})";
    auto before = Clock::now();
    EXPECT_EQ(run("decide", {{"owner", "u1"}, {"body", body}}),
              R"({"ok":{"answers":"줄 바꿈\n\"ok\""}})");
    auto after = Clock::now();
    auto decide = server.calls("Decide");
    ASSERT_EQ(decide.size(), 1u);
    pb::DecideRequest sent;
    ASSERT_TRUE(sent.ParseFromString(decide[0].requests.at(0)));
    // The body happens to be JSON but travels as plain text. Comparing it byte for byte shows that
    // it was not parsed and written out again.
    EXPECT_EQ(sent.body(), body);
    expect_deadline(decide[0], 240, before, after);
}

TEST_F(AccountAi, ModelListsNeedNoSessionAndSendNoMetadata) {
    store("t1");  // present, yet never sent
    server.set_default("Models", Reply::of(two_models()));
    server.set_default("BrowseModels", Reply::of(pb::ModelList()));
    const char* expected =
        R"({"ok":{"models":[{"id":"fast","name":"Fast","tier":1,"vision":false,"estCredits":9007199254740993,"contextLength":0,"supportedEfforts":["low"],"defaultEffort":"","maxOutputTokens":0,"priceTierTokens":0},{"id":"bare","name":"","tier":0,"vision":false,"estCredits":0,"contextLength":0,"supportedEfforts":[],"defaultEffort":"","maxOutputTokens":0,"priceTierTokens":0}],"defaultId":"fast"}})";
    EXPECT_EQ(run("account_models"), expected);
    EXPECT_EQ(run("account_browse_models"), R"({"ok":{"models":[],"defaultId":""}})");
    for (const auto& c : server.calls()) {
        EXPECT_TRUE(c.values("authorization").empty()) << c.method;
        // No deadline goes out with these requests, although the commands do give up after a
        // while: the next test shows that the time limit is kept on the client's side.
        EXPECT_FALSE(c.deadline) << c.method;
    }
    EXPECT_EQ(server.calls().size(), 2u);

    server.script("Models", Reply::status(8, "busy", {{"x-upstream-retry-after", "3"}}));
    EXPECT_EQ(
        run("account_models"),
        R"({"err":{"status":429,"message":"busy","grpc":"ResourceExhausted","retryAfter":"3"}})");
}

TEST_F(AccountAi, ModelListThatNeverComesTimesOut) {
    server.set_default("Models", Reply::stalled());
    server.set_default("BrowseModels", Reply::stalled());
    // Both commands wait out the full time limit, so they run side by side and the test takes one
    // wait instead of two.
    auto models = std::async(std::launch::async, [&] { return run("account_models"); });
    auto browse = std::async(std::launch::async, [&] { return run("account_browse_models"); });
    const char* timed_out =
        R"({"err":{"status":504,"message":"model list timed out","grpc":"DeadlineExceeded"}})";
    EXPECT_EQ(models.get(), timed_out);
    EXPECT_EQ(browse.get(), timed_out);
    // Giving up must also cancel the calls. Otherwise they would stay open on the server after the
    // page had its 504.
    EXPECT_TRUE(server.wait_for(
        [](const auto& log) { return log.size() == 2 && log[0].cancelled && log[1].cancelled; }));
    for (const auto& c : server.calls()) {
        EXPECT_TRUE(c.values("authorization").empty());
        EXPECT_FALSE(c.deadline);
    }
}

TEST_F(AccountAi, EvaluationBuildIsRefused) {
    EXPECT_EQ(run("agentic_identity"),
              R"({"err":{"status":403,"message":"현재 빌드로 make dev를 다시 실행해 주세요."}})");
    auto context = run::inner();
    ASSERT_TRUE(context);
    // False is a successful answer and not an error: the context as it comes is accepted. With the
    // suffix added to its identifier, the same context is refused with a 403.
    EXPECT_EQ(account::configure_agentic(*context), false);
    context->identity.identifier += ".benchmark";
    auto refused = account::configure_agentic(*context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(account::Failure::of(refused.error()),
              account::Failure::make(403, "격리된 평가 앱을 실행해 주세요."));
}

// --- The chat stream. ---

class AccountChat : public Harness {
  protected:
    AccountChat() { sign_in_as("u1"); }
    std::string start(const std::string& channel = "__CHANNEL__:1", const std::string& body = "q") {
        return run("chat_stream", {{"owner", "u1"}, {"body", body}, {"onEvent", channel}});
    }
};

TEST_F(AccountChat, FramesArriveInOrderAndTheAnswerIsTheChatNumber) {
    server.script("Chat", chat_events({"a", std::nullopt, "b\n\"c\""}));
    server.script("Chat", Reply());  // ends at once, without an event
    EXPECT_EQ(start("__CHANNEL__:1", "hello"), R"({"ok":1})");
    // Three events give only two "sse" frames, because the middle one has no text set. With "open"
    // and "done" that makes the four frames waited for.
    EXPECT_EQ(
        frames->wait(1, 4),
        (std::vector<std::string>{R"({"kind":"open"})", R"({"kind":"sse","data":"a"})",
                                  R"({"kind":"sse","data":"b\n\"c\""})", R"({"kind":"done"})"}));
    // Chat numbers count up from one for each started chat. A stream that ends normally without an
    // event still gives "open" and "done", so the page sees a complete chat.
    EXPECT_EQ(start("__CHANNEL__:2"), R"({"ok":2})");
    EXPECT_EQ(frames->wait(2, 2),
              (std::vector<std::string>{R"({"kind":"open"})", R"({"kind":"done"})"}));

    auto chat = server.calls("Chat");
    ASSERT_EQ(chat.size(), 2u);
    pb::ChatRequest sent;
    ASSERT_TRUE(sent.ParseFromString(chat[0].requests.at(0)));
    EXPECT_EQ(sent.body(), "hello");
    EXPECT_EQ(chat[0].values("authorization"), std::vector<std::string>{"Bearer t1"});
    EXPECT_FALSE(chat[0].deadline);
}

TEST_F(AccountChat, FailuresEndTheStreamWithOneFailedFrame) {
    Reply mid = chat_events({"a"});
    // The stream fails after its first event, so the frame already delivered stands and "failed"
    // takes the place of "done".
    mid.code = kUnavailable;
    mid.message = "upstream down";
    mid.trailers = {{"x-upstream-status", "503"}};
    server.script("Chat", mid);
    ASSERT_EQ(start("__CHANNEL__:1"), R"({"ok":1})");
    // The trailer says 503, yet the frame reports 502, both as its status and inside the message.
    EXPECT_EQ(
        frames->wait(1, 3),
        (std::vector<std::string>{
            R"({"kind":"open"})", R"({"kind":"sse","data":"a"})",
            R"({"kind":"failed","status":502,"message":"http 502: upstream down","grpc":"Unavailable"})"}));

    // Refused before anything arrived: no "open", and the token is gone.
    server.script("Chat", Reply::status(kUnauthenticated, "expired"));
    ASSERT_EQ(start("__CHANNEL__:2"), R"({"ok":2})");
    EXPECT_EQ(
        frames->wait(2, 1),
        (std::vector<std::string>{
            R"({"kind":"failed","status":401,"message":"expired","grpc":"Unauthenticated"})"}));
    EXPECT_TRUE(server.wait_for([](const auto& log) { return log.back().done; }));
    EXPECT_FALSE(stored());
}

TEST_F(AccountChat, CancelStopsTheFramesAndTheServerSeesIt) {
    // Fifty events at 100 ms apart last about five seconds, so the cancel after three frames falls
    // well inside the stream.
    std::vector<std::optional<std::string>> many(50, std::string("x"));
    Reply slow = chat_events(many);
    slow.gap = std::chrono::milliseconds(100);
    server.script("Chat", slow);
    ASSERT_EQ(start("__CHANNEL__:1"), R"({"ok":1})");
    frames->wait(1, 3);
    EXPECT_EQ(run("chat_cancel", {{"id", 1}}), R"({"ok":null})");
    // The count is taken as soon as the cancel has answered. From that moment no further frame may
    // arrive, not even one that was already on its way.
    std::size_t after_cancel = frames->of(1).size();
    EXPECT_TRUE(server.wait_for([](const auto& log) {
        return !log.empty() && log.back().method == "Chat" && log.back().cancelled;
    }));
    // This is three times the gap between events, long enough for a stream that was still running
    // to show itself by new frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto seen = frames->of(1);
    EXPECT_EQ(seen.size(), after_cancel);
    // A cancelled chat gets no closing "done": the page asked for the end itself.
    EXPECT_NE(seen.back(), R"({"kind":"done"})");

    // Twice, or a number that never ran: nothing happens.
    EXPECT_EQ(run("chat_cancel", {{"id", 1}}), R"({"ok":null})");
    // The largest u32 is a valid number that no chat has, so it is ignored. A value of -1 already
    // fails when the arguments are read, and that error is a plain string without a status.
    EXPECT_EQ(run("chat_cancel", {{"id", 4294967295u}}), R"({"ok":null})");
    EXPECT_EQ(
        run("chat_cancel", {{"id", -1}}),
        R"({"err":"invalid args `id` for command `chat_cancel`: invalid value: integer `-1`, expected u32"})");
}

TEST_F(AccountChat, SignOutDuringAChatEndsItWithAccountChanged) {
    std::vector<std::optional<std::string>> many(30, std::string("x"));
    Reply slow = chat_events(many);
    slow.gap = std::chrono::milliseconds(100);
    server.script("Chat", slow);
    server.set_default("SignOut", Reply::of(pb::Empty()));
    ASSERT_EQ(start("__CHANNEL__:1"), R"({"ok":1})");
    frames->wait(1, 2);
    ASSERT_EQ(run("account_sign_out", {{"owner", "u1"}}), R"({"ok":null})");
    // The log also holds the Me and SignOut calls, so the chat is looked up by its method name
    // instead of being taken as the last entry.
    EXPECT_TRUE(server.wait_for([](const auto& log) {
        for (const auto& c : log)
            if (c.method == "Chat") return c.done;
        return false;
    }));
    auto seen = frames->of(1);
    // The page did not ask to end this chat, so it is told why with a final 409 frame, unlike
    // after chat_cancel. Fewer than 30 frames in all proves that the stream was cut short, since
    // 30 events would have given more.
    EXPECT_EQ(seen.back(), R"({"kind":"failed","status":409,"message":"account changed"})");
    EXPECT_LT(seen.size(), 30u);
}

TEST_F(AccountChat, UndeliverableFrameEndsTheChat) {
    std::vector<std::optional<std::string>> many(30, std::string("x"));
    Reply slow = chat_events(many);
    slow.gap = std::chrono::milliseconds(50);
    server.script("Chat", slow);
    // With the receiving side refusing frames, nobody can read the answer. The chat must cancel
    // its call instead of running through all 30 events, although the command itself has already
    // answered with a chat number.
    frames->refuse();
    ASSERT_EQ(start("__CHANNEL__:1"), R"({"ok":1})");
    EXPECT_TRUE(server.wait_for([](const auto& log) {
        for (const auto& c : log)
            if (c.method == "Chat") return c.cancelled;
        return false;
    }));
}

TEST_F(AccountChat, ChannelArgument) {
    server.set_default("Chat", Reply());
    // A plus sign is accepted, and the frames go to channel 7 while the chat number is 1: the two
    // are counted independently.
    EXPECT_EQ(start("__CHANNEL__:+7"), R"({"ok":1})");
    EXPECT_EQ(frames->wait(7, 2).size(), 2u);
    // In turn: no number, a negative one, 2^32 as the first value beyond a u32, and a number
    // without the prefix. These are refused while the arguments are read, so the error is a plain
    // string that quotes the value as JSON, and only the first chat reaches the server.
    for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:-7", "__CHANNEL__:4294967296", "7"}) {
        auto answer = call("chat_stream", {{"owner", "u1"}, {"body", "q"}, {"onEvent", bad}});
        ASSERT_TRUE(answer.is_error()) << bad;
        ASSERT_TRUE(answer.json.is_string()) << bad;
        std::string text = answer.json.get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `onEvent` for command `chat_stream`: ")) << text;
        EXPECT_NE(text.find(core::dump_json(Json(bad))), std::string::npos) << text;
    }
    EXPECT_EQ(server.calls("Chat").size(), 1u);
}
