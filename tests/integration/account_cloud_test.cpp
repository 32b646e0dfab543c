// The cloud catalogue and the sync records against the fake backend over TLS
// on loopback, through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include "account/cloud.hpp"
#include "account/json_forms.hpp"
#include "account_harness.hpp"

namespace {

namespace pb = account::pb;
using account_testing::Harness;
using core::Json;
using fake_backend::LoggedCall;
using fake_backend::Reply;

// The call carried a deadline of about `seconds` from its arrival. gRPC
// sends a time-out in at most a few significant digits, rounded up.
void expect_deadline(const LoggedCall& call, long seconds) {
    // A fatal assertion in a helper returns from the helper alone, so it keeps the dereference
    // below off an empty optional while the calling test carries on.
    ASSERT_TRUE(call.deadline) << call.method;
    // Rounded to the nearest whole second, so the fraction lost in transit does not matter to the
    // integer comparisons below.
    const auto carried =
        std::chrono::round<std::chrono::seconds>(*call.deadline - call.received).count();
    // The window is wider above than below because a rounded time-out can grow but not shrink: 240
    // accepts 238 to 244, and 900 accepts 898 to 911. The division is integral, so the 1 percent
    // allowance is 2 seconds for 240.
    EXPECT_GE(carried, seconds - 2) << call.method;
    EXPECT_LE(carried, seconds + seconds / 100 + 2) << call.method;
}

// The expected answer is compared as whole text, so a null `grpc` leaves the key out altogether
// instead of writing a null. An answer that carried an unexpected `grpc` key would then fail the
// comparison.
std::string err(int status, const std::string& message, const char* grpc = nullptr) {
    Json e{{"status", status}, {"message", message}};
    if (grpc) e["grpc"] = grpc;
    return core::dump_json(Json{{"err", e}});
}

// One scripted answer to ReadSyncValue. The bytes go out exactly as given, whatever length the
// record announced, which is how the failing cases send pieces that are too short or too long.
Reply piece(std::string bytes) {
    pb::ReadSyncValueResponse r;
    r.set_value(std::move(bytes));
    return Reply::of(r);
}

// A record that announces `bytes` of value to be fetched separately. The inline value "stale" is a
// decoy: if it ever shows up in an answer, the fetched pieces did not replace it. The kind, id and
// seq are what each ReadSyncValue request has to repeat.
pb::SyncRecord held_back(std::uint64_t bytes, const std::string& id = "r1") {
    pb::SyncRecord r;
    r.set_kind("note");
    r.set_id(id);
    r.set_seq(7);
    r.set_value("stale");
    r.set_deferred_value_bytes(bytes);
    return r;
}

// The cursor and the `more` flag are set to values other than their defaults so that a test can
// tell relayed fields from fields that were dropped. The records are taken by value because they
// are moved into the response.
Reply pulled(std::vector<pb::SyncRecord> records) {
    pb::PullSyncResponse r;
    for (auto& each : records) *r.add_records() = std::move(each);
    r.set_cursor(42);
    r.set_more(true);
    return Reply::of(r);
}

using Cloud = Harness;

// Replies queued with `script` are used up in order, one per call, while `set_default` answers
// every call that finds no queued reply. The order of the `run` calls below therefore has to match
// the order of the scripts.
TEST_F(Cloud, CatalogueRelaysArgumentsUntouchedAndAnswersTheRecords) {
    sign_in_as("u1");
    pb::CloudFileList list;
    auto* file = list.add_files();
    file->set_id("d1");
    // This is 2^53 + 1, the first whole number a double cannot hold. Passing through a double
    // anywhere on the way to the JSON text would turn the final 3 into a 2.
    file->set_revision(9'007'199'254'740'993);
    list.set_cursor("next");
    server.script("ListCloudFiles", Reply::of(list));
    server.script("ListCloudFiles", Reply::of(pb::CloudFileList{}));
    pb::CloudFileVersions versions;
    versions.add_versions()->set_file_id("v2");
    versions.add_versions()->set_file_id("v1");
    server.script("ListCloudFileVersions", Reply::of(versions));
    server.script("ListCloudFileVersions", Reply::of(pb::CloudFileVersions{}));
    pb::CloudFile head;
    head.set_revision(3);
    // A default instead of a script, since the loop below commits twice and both calls get the
    // same head back.
    server.set_default("CommitCloudFile", Reply::of(head));

    // Comparing the full text pins the key order and shows that fields the backend left unset
    // still appear, as empty text or 0, while the unset status is null.
    EXPECT_EQ(run("cloud_file_list", {{"owner", "u1"}, {"cursor", ""}}),
              R"({"ok":{"files":[{"id":"d1","fileId":"","name":"","revision":9007199254740993,)"
              R"("updatedAt":0,"size":0,"sha256":""}],"cursor":"next","status":null}})");
    EXPECT_EQ(run("cloud_file_list", {{"owner", "u1"}, {"cursor", "next"}}),
              R"({"ok":{"files":[],"cursor":"","status":null}})");
    EXPECT_EQ(run("cloud_file_versions", {{"owner", "u1"}, {"id", "d1"}}),
              R"({"ok":[{"fileId":"v2","name":"","sha256":"","size":0,"createdAt":0},)"
              R"({"fileId":"v1","name":"","sha256":"","size":0,"createdAt":0}]})");
    EXPECT_EQ(run("cloud_file_versions", {{"owner", "u1"}, {"id", "d2"}}), R"({"ok":[]})");
    const Json commit{{"owner", "u1"}, {"id", "d1"}, {"fileId", "f"}, {"name", " n "}};
    // 0 and -1 take different paths on the wire: 0 is the default of the field and is left out,
    // while -1 has to survive as a signed 64-bit number.
    for (std::int64_t revision : {0, -1}) {
        Json args = commit;
        args["expectedRevision"] = revision;
        EXPECT_EQ(run("cloud_file_commit", args),
                  R"({"ok":{"id":"","fileId":"","name":"","revision":3,"updatedAt":0,)"
                  R"("size":0,"sha256":""}})");
    }

    // The wire bytes: an empty cursor and a revision of 0 are not sent; a
    // negative revision is sent as its ten-byte varint.
    auto lists = server.calls("ListCloudFiles");
    // 0x0a is the tag of field 1 as a length-delimited value, followed by the length 2 and the
    // text. The absence of a 0x12 tag proves the empty cursor was dropped.
    EXPECT_EQ(lists.at(0).requests.at(0), std::string("\x0a\x02u1", 4));
    EXPECT_EQ(lists.at(1).requests.at(0), std::string("\x0a\x02u1\x12\x04next", 10));
    // The literal is split because a hex escape takes every hex digit that follows it: "\x02d2"
    // would be read as one oversized escape instead of the byte 2 followed by "d2".
    EXPECT_EQ(server.calls("ListCloudFileVersions").at(1).requests.at(0),
              std::string("\x0a\x02u1\x12\x02"
                          "d2",
                          8));
    auto commits = server.calls("CommitCloudFile");
    // Owner, id, file id and name in field order. The name keeps its surrounding spaces and its
    // length of 3, so trimming it anywhere would break the match.
    const std::string fields(
        "\x0a\x02u1\x12\x02"
        "d1\x1a\x01"
        "f\x22\x03 n ",
        16);
    EXPECT_EQ(commits.at(0).requests.at(0), fields);
    // 0x28 is the tag of field 5 as a varint. -1 is 64 one-bits, sent seven to a byte: nine bytes
    // of 0xff carry 63 of them and the final 0x01 carries the last, which with the tag makes 11
    // bytes.
    EXPECT_EQ(commits.at(1).requests.at(0),
              fields + std::string("\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
    // Me is the account lookup behind the session check and not a catalogue call, so the
    // 240-second expectation is not applied to it.
    for (const auto& call : server.calls()) {
        if (call.method == "Me") continue;
        EXPECT_EQ(call.values("authorization"), std::vector<std::string>{"Bearer t1"});
        expect_deadline(call, 240);
    }
}

// The owner in the arguments is checked against the session both before the call is sent and after
// its answer arrives. The three stages below cover no session, the wrong account, and a session
// replaced in between.
TEST_F(Cloud, CatalogueAnswersOnlyTheSessionThatAsked) {
    const Json commit{
        {"owner", "u1"}, {"id", "d1"}, {"fileId", "f"}, {"name", "doc"}, {"expectedRevision", 2}};
    // Signed out: nothing reaches the backend.
    EXPECT_EQ(run("cloud_file_list", {{"owner", "u1"}, {"cursor", ""}}), err(401, "sign in"));
    EXPECT_EQ(run("cloud_file_versions", {{"owner", "u1"}, {"id", "d1"}}), err(401, "sign in"));
    EXPECT_EQ(run("cloud_file_commit", commit), err(401, "sign in"));
    EXPECT_TRUE(server.calls().empty());

    // Another account's owner: the commit is never sent.
    sign_in_as("u2");
    EXPECT_EQ(run("cloud_file_commit", commit), err(409, "account changed"));
    EXPECT_TRUE(server.calls("CommitCloudFile").empty());

    // A commit the backend applied while another session was stored.
    store("t3");
    // The token t3 now belongs to u1, so the owner check passes and the commit really goes out
    // this time.
    server.set_default("Me", account_reply("u1"));
    Reply applied = Reply::of(pb::CloudFile{});
    // The hook swaps the stored token while the call is in progress, so the answer comes back to a
    // session other than the one that asked.
    applied.before = [this] { store("t2"); };
    server.script("CommitCloudFile", applied);
    EXPECT_EQ(run("cloud_file_commit", commit), err(409, "account changed"));
    // The count shows that this 409, unlike the one above, does not mean the commit was held back:
    // the backend received it and its answer was withheld. The newer token t2 must also be left in
    // place.
    EXPECT_EQ(server.calls("CommitCloudFile").size(), 1u);
    EXPECT_EQ(stored(), "t2");
}

TEST_F(Cloud, MissingOrMistypedArgumentsAreRefusedBeforeAnything) {
    sign_in_as("u1");
    // `expectedRevision` is left out on purpose, since each commit case adds its own faulty value.
    const Json commit{{"owner", "u1"}, {"id", "d"}, {"fileId", "f"}, {"name", "n"}};
    // `args` is a copy, so a faulty value set for one case does not leak into the shared `commit`
    // used by the next.
    auto with = [](Json args, const char* key, Json value) {
        args[key] = std::move(value);
        return args;
    };
    // 9223372036854775808 is 2^63, one above the largest i64, and needs the `ull` suffix to be
    // written at all. In the sync_push case the record holds nothing but `deleted`, and the
    // complaint is about its type and not about the keys it lacks.
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    } cases[] = {
        {"cloud_file_list",
         {{"owner", "u1"}},
         "invalid args `cursor` for command `cloud_file_list`: command cloud_file_list missing "
         "required key cursor"},
        {"cloud_file_list",
         {{"owner", "u1"}, {"cursor", nullptr}},
         "invalid args `cursor` for command `cloud_file_list`: invalid type: null, expected a "
         "string"},
        {"cloud_file_commit", with(commit, "expectedRevision", 1.5),
         "invalid args `expectedRevision` for command `cloud_file_commit`: invalid type: "
         "floating point `1.5`, expected i64"},
        {"cloud_file_commit", with(commit, "expectedRevision", 9'223'372'036'854'775'808ull),
         "invalid args `expectedRevision` for command `cloud_file_commit`: invalid value: "
         "integer `9223372036854775808`, expected i64"},
        {"sync_pull",
         {{"owner", "u1"}, {"kind", "k"}, {"since", "0"}},
         "invalid args `since` for command `sync_pull`: invalid type: string \"0\", expected i64"},
        {"sync_push",
         {{"owner", "u1"}, {"records", Json::array({{{"deleted", 1}}})}},
         "invalid args `records` for command `sync_push`: invalid type: integer `1`, expected a "
         "boolean"},
    };
    // These failures are a plain string under `err`, not the object with status and message that
    // the `err` helper builds, hence the separate expected text.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.command, c.args), core::dump_json(Json{{"err", c.answer}})) << c.command;
    // Not even Me was asked, although a session is stored, so the arguments are parsed before the
    // session is looked at.
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(Cloud, PullReadsAHeldBackValueInPiecesByOffset) {
    sign_in_as("u1");
    pb::SyncRecord plain;
    plain.set_kind("note");
    plain.set_id("r0");
    plain.set_value("as sent");
    server.script("PullSync", pulled({plain, held_back(5'242'881)}));
    // Two full pieces of 2 MiB and a rest of 1,048,577 bytes add up to the announced 5,242,881. A
    // different letter in each piece makes a swapped, repeated or lost piece visible.
    const std::string value =
        std::string(2'097'152, 'a') + std::string(2'097'152, 'b') + std::string(1'048'577, 'c');
    server.script("ReadSyncValue", piece(value.substr(0, 2'097'152)));
    server.script("ReadSyncValue", piece(value.substr(2'097'152, 2'097'152)));
    server.script("ReadSyncValue", piece(value.substr(4'194'304)));

    auto a = call("sync_pull", {{"owner", "u1"}, {"kind", "note"}, {"since", -5}});
    ASSERT_FALSE(a.is_error()) << core::dump_json(a.json);
    EXPECT_EQ(a.json["records"][0]["value"], "as sent");
    // EXPECT_TRUE on the comparison keeps a failure from printing two values of 5 MiB each, as
    // EXPECT_EQ would.
    EXPECT_TRUE(a.json["records"][1]["value"] == value);
    // Once the value is filled in, the count drops to 0, so the page sees an ordinary record and
    // has nothing left to fetch.
    EXPECT_EQ(a.json["records"][1]["deferredValueBytes"], 0);
    EXPECT_EQ(a.json["cursor"], 42);
    EXPECT_EQ(a.json["more"], true);
    EXPECT_EQ(a.json["maxRecordValueBytes"], nullptr);

    auto pull = server.calls("PullSync");
    ASSERT_EQ(pull.size(), 1u);
    pb::PullSyncRequest sent;
    ASSERT_TRUE(sent.ParseFromString(pull[0].requests.at(0)));
    EXPECT_EQ(sent.since(), -5);
    EXPECT_TRUE(sent.capability_a() && sent.capability_b() && sent.capability_c());
    // The pull itself is allowed 900 seconds, while each piece read below gets its own 240.
    expect_deadline(pull[0], 900);
    std::vector<std::int64_t> offsets;
    for (const auto& read : server.calls("ReadSyncValue")) {
        pb::ReadSyncValueRequest r;
        ASSERT_TRUE(r.ParseFromString(read.requests.at(0)));
        EXPECT_EQ(r.kind() + "/" + r.id() + "/" + std::to_string(r.seq()), "note/r1/7");
        expect_deadline(read, 240);
        offsets.push_back(r.offset());
    }
    // Each offset is the number of bytes already received, and the reads stop once the announced
    // total is reached.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2'097'152, 4'194'304}));
}

TEST_F(Cloud, PullFailsWholeOnABadHeldBackValue) {
    sign_in_as("u1");
    // `total` is the length the record announces and `pieces` is what the backend then sends.
    // `reads` tells how far the fetching got: a wrong first piece stops after one read, and
    // 134,217,729, one byte above 128 MiB, is refused on the announced length before any read. The
    // UTF-8 case has the right length of 3, so it passes the length check and fails on the byte at
    // index 1.
    struct Case {
        const char* what;
        std::uint64_t total;
        std::vector<std::string> pieces;
        std::string answer;
        std::size_t reads;
    } cases[] = {
        {"piece one byte short",
         10,
         {std::string(9, 'x')},
         err(502, "invalid sync record body"),
         1},
        {"piece one byte long",
         10,
         {std::string(11, 'x')},
         err(502, "invalid sync record body"),
         1},
        {"last piece short",
         2'097'153,
         {std::string(2'097'152, 'x'), ""},
         err(502, "invalid sync record body"),
         2},
        {"not UTF-8",
         3,
         {"a\xff"
          "b"},
         err(500, "invalid utf-8 sequence from index 1"),
         1},
        {"above 128 MiB", 134'217'729, {}, err(413, "record is too large"), 0},
    };
    for (const auto& c : cases) {
        // The log keeps growing across the cases, so the reads of one case are the difference from
        // this count.
        const auto before = server.calls("ReadSyncValue").size();
        server.script("PullSync", pulled({held_back(c.total)}));
        for (const auto& p : c.pieces) server.script("ReadSyncValue", piece(p));
        EXPECT_EQ(run("sync_pull", {{"owner", "u1"}, {"kind", "note"}, {"since", 0}}), c.answer)
            << c.what;
        EXPECT_EQ(server.calls("ReadSyncValue").size() - before, c.reads) << c.what;
    }
}

TEST_F(Cloud, PullWhoseSessionChangesBetweenPiecesIsAccountChanged) {
    sign_in_as("u1");
    // 4,194,305 is two full pieces plus one byte, so a third read would be due. The session
    // changes during the second, and the count of 2 shows that the third is not sent.
    server.script("PullSync", pulled({held_back(4'194'305)}));
    server.script("ReadSyncValue", piece(std::string(2'097'152, 'x')));
    Reply second = piece(std::string(2'097'152, 'x'));
    second.before = [this] { store("t2"); };
    server.script("ReadSyncValue", second);
    EXPECT_EQ(run("sync_pull", {{"owner", "u1"}, {"kind", "note"}, {"since", 0}}),
              err(409, "account changed"));
    EXPECT_EQ(server.calls("ReadSyncValue").size(), 2u);
}

// One record of `kind` whose PushSyncRequest encodes to exactly `target`
// bytes.
pb::SyncRecord record_of_request_size(const std::string& kind, bool deleted, std::size_t target) {
    pb::SyncRecord r;
    r.set_kind(kind);
    r.set_id("c1");
    r.set_deleted(deleted);
    // The request carries the same three flags a real push sends, because they count towards the
    // encoded size being aimed at.
    pb::PushSyncRequest request;
    request.set_capability_a(true);
    request.set_capability_b(true);
    request.set_capability_c(true);
    // The value's length cannot be computed in one step, as the length prefixes around it grow
    // with it. The first pass uses `target` itself and overshoots by the overhead; the second
    // subtracts that overhead; the third makes up for a prefix that became a byte shorter.
    std::size_t length = target;
    for (int i = 0; i < 3; ++i) {
        r.set_value(std::string(length, 'v'));
        *request.mutable_records()->Add() = r;
        const std::size_t size = request.ByteSizeLong();
        request.clear_records();
        if (size == target) return r;
        length = length + target - size;
    }
    // Where a prefix changes width, a size can be skipped so that no length gives it. Reporting
    // that here keeps a case from quietly testing a different size.
    ADD_FAILURE() << "no value length gives " << target;
    return r;
}

TEST_F(Cloud, PushTakesTheStreamOnlyForOneLargeConversationRecord) {
    sign_in_as("u1");
    server.set_default("PushSync", Reply::of(pb::PushSyncResponse{}));
    server.set_default("PushLargeSyncRecord", Reply::of(pb::PushSyncResponse{}));
    // The stream needs a kind of exactly "conversation", a record that is not deleted, and a
    // request above `kPushLimit`. The first case sits on the limit itself, and the last two each
    // break one of the other conditions at one byte over it.
    struct Case {
        const char* kind;
        bool deleted;
        std::size_t request_bytes;
        bool stream;
    } cases[] = {
        {"conversation", false, account::kPushLimit, false},
        {"conversation", false, account::kPushLimit + 1, true},
        {"Conversation", false, account::kPushLimit + 1, false},
        {"conversation", true, account::kPushLimit + 1, false},
    };
    std::size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.deleted ? " deleted " : " ") +
                     std::to_string(c.request_bytes));
        const pb::SyncRecord record = record_of_request_size(c.kind, c.deleted, c.request_bytes);
        Json args{{"owner", "u1"}, {"records", Json::array({account::to_json(record)})}};
        ASSERT_EQ(run("sync_push", std::move(args)), R"({"ok":[]})");
        // One read of the log per case: each read copies every request.
        const auto log = server.calls();
        ASSERT_EQ(log.size(), logged + 1 + (logged == 0));  // the first case also asks Me
        logged = log.size();
        const auto& call = log.back();
        ASSERT_EQ(call.method, c.stream ? "PushLargeSyncRecord" : "PushSync");
        if (!c.stream) {
            EXPECT_EQ(call.requests.at(0).size(), c.request_bytes);
            // A unary push gets one second more for each full 32 KiB of request on top of the base
            // 240.
            expect_deadline(call, static_cast<long>(240 + c.request_bytes / 32'768));
            continue;
        }
        // The head with the value's length, then 2 MiB chunks of the value.
        EXPECT_FALSE(call.deadline);
        EXPECT_EQ(call.values("authorization"), std::vector<std::string>{"Bearer t1"});
        // One head plus the chunk count rounded up: a value of 2,097,153 bytes would take two
        // chunks and so three messages.
        ASSERT_EQ(call.requests.size(), 1 + (record.value().size() + 2'097'151) / 2'097'152);
        pb::SyncRecordPart head;
        ASSERT_TRUE(head.ParseFromString(call.requests[0]));
        // The head must equal the record in every field except the value, which is replaced by its
        // length in `deferred_value_bytes`.
        pb::SyncRecord expected = record;
        expected.clear_value();
        expected.set_deferred_value_bytes(record.value().size());
        EXPECT_EQ(head.record().SerializeAsString(), expected.SerializeAsString());
        std::string joined;
        for (std::size_t i = 1; i < call.requests.size(); ++i) {
            pb::SyncRecordPart part;
            ASSERT_TRUE(part.ParseFromString(call.requests[i]));
            ASSERT_TRUE(part.has_chunk());
            // Every chunk but the last has to be full; the last holds whatever remains.
            if (i + 1 < call.requests.size()) {
                EXPECT_EQ(part.chunk().size(), 2'097'152u);
            }
            joined += part.chunk();
        }
        EXPECT_TRUE(joined == record.value());
    }
}

TEST_F(Cloud, PushAnswersRejectedRecordsWithHeldBackValuesFilledIn) {
    sign_in_as("u1");
    pb::PushSyncResponse rejected;
    *rejected.add_rejected() = held_back(5, "r9");
    server.script("PushSync", Reply::of(rejected));
    server.script("ReadSyncValue", piece("fresh"));
    EXPECT_EQ(run("sync_push", {{"owner", "u1"}, {"records", Json::array()}}),
              R"({"ok":[{"kind":"note","id":"r9","value":"fresh","updatedAt":0,"deleted":false,)"
              R"("seq":7,"explicitDelete":false,"deferredValueBytes":0}]})");
    // An empty push still goes out, carrying only the three flags.
    EXPECT_EQ(server.calls("PushSync").at(0).requests.at(0),
              std::string("\x10\x01\x18\x01\x20\x01"));

    // The signed-in account is u1, so this push is refused before sending, and the count of
    // PushSync calls stays at the one made above.
    EXPECT_EQ(run("sync_push", {{"owner", "u2"}, {"records", Json::array()}}),
              err(409, "account changed"));
    EXPECT_EQ(server.calls("PushSync").size(), 1u);
}

}  // namespace
