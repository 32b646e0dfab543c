// The wire form of the backend messages (checked against protoc's own raw
// decoder), what decoding keeps, the JSON forms the page reads, and the
// sync records the page sends.
#include <gtest/gtest.h>

#include "account/client.hpp"
#include "account/json_forms.hpp"
#include "account/pb.hpp"
#include "core/encoding.hpp"
#include "ipc/decode.hpp"
#include "support/process.hpp"

namespace pb = account::pb;
using core::Json;

namespace {

// A message with only default values gives an empty string, which the tests below use to show that
// nothing was written.
std::string hex(const google::protobuf::MessageLite& m) {
    return core::hex_encode(core::as_bytes(m.SerializeAsString()));
}

// The text must be valid hex, because the decoded result is used without a check. The returned
// string owns its bytes, so it outlives the local buffer.
std::string bytes_of(std::string_view hex_text) {
    auto bytes = core::hex_decode(hex_text);
    return std::string(core::as_text(*bytes));
}

// What `protoc --decode_raw` prints for `bytes`.
std::string decode_raw(const std::string& bytes) {
    // The raw decoder reads the message from standard input and knows no schema, so it confirms
    // field numbers and wire types independently of the generated classes. The test needs protoc
    // at this path.
    auto result = testing_support::run_process("/usr/bin/protoc", {"--decode_raw"}, bytes);
    // ASSERT_ macros return without a value and cannot be used in a function that returns a
    // string, so a failed run is reported here and the caller's comparison goes on with whatever
    // lines came back.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string out;
    for (const auto& line : result.lines) out += line + "\n";
    return out;
}

std::string dump(const Json& j) {
    return core::dump_json(j);
}

}  // namespace

TEST(AccountWire, GoldenBytesMatchProtocsReading) {
    // Each row is checked twice: the exact bytes against hex, and protoc's reading of the same
    // bytes against raw.
    struct Golden {
        const char* name;
        std::string bytes;
        const char* hex;
        const char* raw;  // protoc --decode_raw
    };
    pb::CloudFileMutation negative;
    negative.set_expected_revision(-1);
    // The three capability flags have different numbers in the two requests: 3, 4 and 5 when
    // pulling, 2, 3 and 4 when pushing. Copying the numbers from one message to the other would
    // break the wire form.
    pb::PullSyncRequest pull;
    pull.set_kind("k");
    pull.set_capability_a(true);
    pull.set_capability_b(true);
    pull.set_capability_c(true);
    pb::PushSyncRequest push;
    push.add_records()->set_kind("k");
    push.set_capability_a(true);
    push.set_capability_b(true);
    push.set_capability_c(true);
    pb::SyncRecordPart empty_chunk;
    empty_chunk.set_chunk("");
    pb::CommunityListRequest recent;
    recent.set_recent(true);
    pb::Account account;
    account.set_email("a@b");
    account.set_app_account_token("u1");

    const Golden cases[] = {
        // A negative int64 is a ten-byte varint.
        {"negative revision", negative.SerializeAsString(), "28ffffffffffffffffff01",
         "5: 18446744073709551615\n"},
        {"pull", pull.SerializeAsString(), "0a016b180120012801", "1: \"k\"\n3: 1\n4: 1\n5: 1\n"},
        {"push", push.SerializeAsString(), "0a030a016b100118012001",
         "1 {\n  1: \"k\"\n}\n2: 1\n3: 1\n4: 1\n"},
        // A chosen oneof variant is written even when empty.
        {"empty chunk", empty_chunk.SerializeAsString(), "1200", "2: \"\"\n"},
        {"recent", recent.SerializeAsString(), "2001", "4: 1\n"},
        // Field 3, never field 2.
        {"account", account.SerializeAsString(), "0a036140621a027531", "1: \"a@b\"\n3: \"u1\"\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::hex_encode(core::as_bytes(c.bytes)), c.hex) << c.name;
        EXPECT_EQ(decode_raw(c.bytes), c.raw) << c.name;
    }
    // One tag byte plus ten for the value: -1 is extended to 64 bits, and at seven bits a byte
    // that takes ten bytes. The raw decoder shows it as 18446744073709551615 because it cannot
    // know that the field is signed.
    EXPECT_EQ(negative.ByteSizeLong(), 11u);
    // Defaults are not written at all.
    EXPECT_EQ(hex(pb::CloudFileListRequest()), "");
    EXPECT_EQ(hex(pb::CommunityListRequest()), "");
}

TEST(AccountWire, DecodingKeepsPresenceAndChecksTextFields) {
    // Two messages that both read as 0 from the getter must stay distinguishable. The first input
    // sets only another field, the second sets field 4 to an explicit zero, and only the second
    // counts as present.
    pb::PullSyncResponse without, with_zero;
    ASSERT_TRUE(without.ParseFromString(bytes_of("1001")));
    EXPECT_FALSE(without.has_max_record_value_bytes());
    ASSERT_TRUE(with_zero.ParseFromString(bytes_of("2000")));
    EXPECT_TRUE(with_zero.has_max_record_value_bytes());

    // A repeated embedded message is merged field by field, not replaced. The first part sets
    // subscribed and 5 used bytes, the second only 7 used bytes, so subscribed survives and 5
    // becomes 7.
    pb::CloudFileList merged;
    // status twice: subscribed from the first, used_bytes overwritten by the second.
    ASSERT_TRUE(merged.ParseFromString(bytes_of("1a04080118051a021807")));
    EXPECT_TRUE(merged.status().subscribed());
    EXPECT_EQ(merged.status().used_bytes(), 7);
    pb::CloudFileList no_status;
    // Only the cursor is sent here, so the status has to stay absent rather than become an empty
    // record.
    ASSERT_TRUE(no_status.ParseFromString(bytes_of("120178")));
    EXPECT_FALSE(no_status.has_status());

    pb::Share share;  // fields 5 to 7 are not ours
    ASSERT_TRUE(share.ParseFromString(bytes_of("0a0178280132017938014001")));
    EXPECT_EQ(share.id(), "x");
    // has_password is an ordinary boolean field with number 8, not a presence test. Reading it as
    // true shows that the unknown fields before it were skipped by their right lengths.
    EXPECT_TRUE(share.has_password());

    pb::Empty empty;
    // Unknown fields are accepted even by a message that has none of its own, so a backend that
    // adds one does not break decoding.
    EXPECT_TRUE(empty.ParseFromString(bytes_of("0801")));
    pb::ChatEvent unset;
    // A successful parse does not mean that an event arrived; a caller has to check has_sse before
    // using it.
    ASSERT_TRUE(unset.ParseFromString(bytes_of("1001")));
    EXPECT_FALSE(unset.has_sse());

    // Text must be UTF-8; bytes may be anything.
    pb::Account bad;
    // The byte ff cannot occur in UTF-8, so the whole parse fails. The same three bytes are
    // accepted below, where field 1 is declared as bytes.
    EXPECT_FALSE(bad.ParseFromString(bytes_of("0a01ff")));
    pb::CommunityPreview image;
    EXPECT_TRUE(image.ParseFromString(bytes_of("0a01ff")));
    pb::ChatRequest body;
    // The sending direction: the byte is written as it is, neither refused nor replaced.
    body.set_body("\xff");
    EXPECT_EQ(hex(body), "0a01ff");
}

TEST(AccountJsonForms, EveryKeyAlwaysWritten) {
    // An unset embedded message is written as null, while an empty list is [] and plain fields
    // show their zero value. The page can therefore read each key without testing whether it
    // exists.
    EXPECT_EQ(dump(account::to_json(pb::CloudFileList())),
              R"({"files":[],"cursor":"","status":null})");
    EXPECT_EQ(
        dump(account::to_json(pb::SyncRecord())),
        R"({"kind":"","id":"","value":"","updatedAt":0,"deleted":false,"seq":0,"explicitDelete":false,"deferredValueBytes":0})");
    EXPECT_EQ(dump(account::to_json(pb::Account())), R"({"email":"","appAccountToken":""})");
    EXPECT_EQ(dump(account::to_json(pb::ModelList())), R"({"models":[],"defaultId":""})");
    EXPECT_EQ(dump(account::to_json(pb::CommunityFormList())),
              R"({"forms":[],"quota":null,"cursor":""})");
    // These two lists become a bare array, with no object and no cursor around it.
    EXPECT_EQ(dump(account::to_json(pb::CloudFileVersions())), "[]");
    EXPECT_EQ(dump(account::to_json(pb::ShareList())), "[]");

    pb::Model model;
    model.set_id("m");
    EXPECT_EQ(
        dump(account::to_json(model)),
        R"({"id":"m","name":"","tier":0,"vision":false,"estCredits":0,"contextLength":0,"supportedEfforts":[],"defaultEffort":"","maxOutputTokens":0,"priceTierTokens":0})");

    pb::PullSyncResponse absent, zero;
    // Setting the value to 0 marks it as present, so it is written as 0; the untouched message
    // gives null.
    zero.set_max_record_value_bytes(0);
    EXPECT_EQ(dump(account::to_json(absent)),
              R"({"records":[],"cursor":0,"more":false,"maxRecordValueBytes":null})");
    EXPECT_EQ(dump(account::to_json(zero)),
              R"({"records":[],"cursor":0,"more":false,"maxRecordValueBytes":0})");
}

// Every field set to a value no other field of its message holds, so a key
// read into the wrong field, or not read at all, shows.
TEST(AccountJsonForms, EveryFieldWrittenIsReadBack) {
    pb::CloudFile file;
    file.set_id("i");
    file.set_file_id("f");
    file.set_name("가.hwp");
    // This is 2^53 + 1, the first whole number a double cannot hold. A reader that went through
    // floating point would return a number ending in 992.
    file.set_revision(9'007'199'254'740'993);
    file.set_updated_at(-2);
    file.set_size(3);
    file.set_sha256("s");
    pb::BackupStatus status;
    status.set_subscribed(true);
    status.set_retained_until(1);
    status.set_used_bytes(2);
    status.set_reference_bytes(3);
    status.set_backup_bytes(4);
    status.set_limit_bytes(5);
    pb::CloudFileList files;
    *files.add_files() = file;
    // A second, nearly empty entry shows that list order is kept and that one entry's values do
    // not leak into the next.
    files.add_files()->set_id("j");
    files.set_cursor("c");
    *files.mutable_status() = status;
    pb::CloudFileVersion version;
    version.set_file_id("f");
    version.set_name("n");
    version.set_sha256("s");
    version.set_size(4);
    version.set_created_at(5);
    pb::Share share;
    share.set_id("i");
    share.set_url("u");
    share.set_name("n");
    share.set_created_at(6);
    share.set_has_password(true);
    pb::SyncRecord record;
    record.set_kind("k");
    record.set_id("i");
    record.set_value("v");
    record.set_updated_at(1);
    record.set_deleted(true);
    record.set_seq(2);
    record.set_explicit_delete(true);
    // The largest unsigned 64-bit value; it does not fit a signed 64-bit number, so reading it
    // needs the unsigned path.
    record.set_deferred_value_bytes(18'446'744'073'709'551'615u);
    pb::PullSyncResponse pulled;
    *pulled.add_records() = record;
    pulled.set_cursor(7);
    pulled.set_more(true);
    // An explicit 0 has to come back as present. The empty response at the end of this test covers
    // the absent case.
    pulled.set_max_record_value_bytes(0);
    pb::CommunityForm form;
    form.set_id("i");
    form.set_name("n");
    form.set_category("c");
    form.set_description("d");
    form.set_alias("a");
    form.set_status("s");
    form.set_detail("t");
    form.set_likes(1);
    form.set_dislikes(-2);
    form.set_downloads(3);
    form.set_vote("v");
    form.set_owned(true);
    form.set_received(true);
    form.set_retry_hash("h");
    pb::CommunityQuota quota;
    quota.set_remaining(1);
    quota.set_monthly(2);
    quota.set_uploads_remaining(3);
    quota.set_resets_at(4);
    quota.set_upload_bytes(2'147'483'647);
    quota.set_unlimited(true);
    pb::CommunityFormList forms;
    *forms.add_forms() = form;
    *forms.mutable_quota() = quota;
    forms.set_cursor("c");
    pb::Model model;
    model.set_id("i");
    model.set_name("n");
    model.set_tier(1);
    model.set_vision(true);
    model.set_est_credits(2);
    model.set_context_length(3);
    // Two different strings, so that a lost entry or a changed order shows in the bytes.
    model.add_supported_efforts("low");
    model.add_supported_efforts("high");
    model.set_default_effort("e");
    model.set_max_output_tokens(4);
    model.set_price_tier_tokens(-5);
    pb::ModelList models;
    *models.add_models() = model;
    models.set_default_id("d");
    pb::Account account;
    account.set_email("e");
    account.set_app_account_token("t");
    pb::DecideResponse decided;
    decided.set_answers("a");

    // Written, read back, and compared by their wire bytes.
    auto round_trip = [](const auto& message) {
        using M = std::remove_cvref_t<decltype(message)>;
        const std::string text = dump(account::to_json(message));
        auto tree = core::json_reader::parse(text);
        EXPECT_TRUE(tree) << text;
        // EXPECT_ macros do not stop the lambda, so it has to return itself before the empty
        // result is used. The same holds for the second check below.
        if (!tree) return;
        // The target type has to be named, since the JSON tree does not say which message it
        // stands for.
        auto read = account::read_form<M>(*tree);
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // successful read.
        EXPECT_TRUE(read) << text << ": " << read.error().text();
        if (!read) return;
        // Wire bytes differ between a present 0 and an absent value, a difference that comparing
        // getter results would hide.
        EXPECT_EQ(hex(*read), hex(message)) << text;
    };
    round_trip(account);
    round_trip(file);
    round_trip(status);
    round_trip(files);
    round_trip(version);
    round_trip(share);
    round_trip(record);
    round_trip(pulled);
    round_trip(form);
    round_trip(quota);
    round_trip(forms);
    round_trip(model);
    round_trip(models);
    round_trip(decided);
    // Absent embedded records and optional numbers stay absent.
    round_trip(pb::CloudFileList());
    round_trip(pb::PullSyncResponse());
    round_trip(pb::CommunityFormList());
}

TEST(AccountJsonForms, NumbersInFullAndMinimalEscapes) {
    pb::CloudFile file;
    file.set_revision(9'007'199'254'740'993);
    file.set_size(-5);
    file.set_name("a\n\"가\x1f/\x7f");
    EXPECT_EQ(dump(account::to_json(file)),
              "{\"id\":\"\",\"fileId\":\"\",\"name\":\"a\\n\\\"가\\u001f/\x7f\",\"revision\":"
              "9007199254740993,\"updatedAt\":0,\"size\":-5,\"sha256\":\"\"}");
    pb::SyncRecord record;
    // Handled as a signed number this would be printed as -1.
    record.set_deferred_value_bytes(18'446'744'073'709'551'615u);
    EXPECT_NE(dump(account::to_json(record)).find("\"deferredValueBytes\":18446744073709551615"),
              std::string::npos);
}

TEST(AccountSyncRecords, ObjectAndArrayFormsRead) {
    struct Good {
        const char* json;
        const char* expected;  // the record's JSON form
    };
    // Missing keys take their defaults, and an unknown key such as zz is skipped with its nested
    // value. Key names must match exactly, so updated_at is unknown too and updatedAt stays 0. The
    // array form goes by position in the order of the JSON keys, and a short array leaves the rest
    // at their defaults: ["k","i"] fills only kind and id.
    const Good cases[] = {
        {"{}",
         R"({"kind":"","id":"","value":"","updatedAt":0,"deleted":false,"seq":0,"explicitDelete":false,"deferredValueBytes":0})"},
        {R"({"kind":"k","zz":[1,2],"updated_at":5})",
         R"({"kind":"k","id":"","value":"","updatedAt":0,"deleted":false,"seq":0,"explicitDelete":false,"deferredValueBytes":0})"},
        // A repeated key counts with its last value, in its first place.
        {R"({"seq":1,"kind":"k","seq":2})",
         R"({"kind":"k","id":"","value":"","updatedAt":0,"deleted":false,"seq":2,"explicitDelete":false,"deferredValueBytes":0})"},
        {R"(["k","i"])",
         R"({"kind":"k","id":"i","value":"","updatedAt":0,"deleted":false,"seq":0,"explicitDelete":false,"deferredValueBytes":0})"},
        {R"(["k","i","v",5,false,7,true,0])",
         R"({"kind":"k","id":"i","value":"v","updatedAt":5,"deleted":false,"seq":7,"explicitDelete":true,"deferredValueBytes":0})"},
        {R"({"seq":-9223372036854775808,"deferredValueBytes":18446744073709551615})",
         R"({"kind":"","id":"","value":"","updatedAt":0,"deleted":false,"seq":-9223372036854775808,"explicitDelete":false,"deferredValueBytes":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        auto tree = core::json_reader::parse(c.json);
        // The tree is used without a check, so each row has to be well-formed JSON.
        auto record = account::read_sync_record(*tree);
        // This must be an ASSERT because the next line uses the record; a refused row therefore
        // ends the test before the later rows run.
        ASSERT_TRUE(record) << c.json << ": " << record.error().message;
        EXPECT_EQ(dump(account::to_json(*record)), c.expected) << c.json;
    }
}

TEST(AccountSyncRecords, RefusalsNameTheArgumentAndTheReason) {
    // "Invalid type" means the wrong kind of value, "invalid value" an integer outside the range:
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. A null is refused
    // although a missing key is fine. The nine-element row starts with a number where a string
    // belongs, yet the length is reported, so the length takes precedence.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"records":{}})", "invalid type: map, expected a sequence"},
        {R"({"records":[5]})", "invalid type: integer `5`, expected struct SyncRecord"},
        {R"({"records":[[1,2,3,4,5,6,7,8,9]]})",
         "invalid length 9, expected fewer elements in array"},
        {R"({"records":[{"deleted":1}]})", "invalid type: integer `1`, expected a boolean"},
        {R"({"records":[{"seq":1.5}]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"records":[{"seq":"12"}]})", "invalid type: string \"12\", expected i64"},
        {R"({"records":[{"kind":null}]})", "invalid type: null, expected a string"},
        {R"({"records":[{"deferredValueBytes":-1}]})", "invalid value: integer `-1`, expected u64"},
        {R"({"records":[{"updatedAt":9223372036854775808}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"records":[["k","i","v",1.5]]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"records":[[null]]})", "invalid type: null, expected a string"},
    };
    for (const auto& [args, reason] : cases) {
        ipc::Request request;
        // The payload is the whole argument object, and decode_args picks the member called
        // records out of it.
        request.payload = *core::parse_json(args);
        auto decoded =
            ipc::decode_args<std::vector<pb::SyncRecord>>(request, "sync_push", {"records"});
        ASSERT_FALSE(decoded) << args;
        // The error is plain text: a fixed prefix naming argument and command, then the reason. It
        // does not tell which record in the list was refused.
        EXPECT_EQ(decoded.error(),
                  std::string("invalid args `records` for command `sync_push`: ") + reason)
            << args;
    }
}

TEST(AccountPrepared, DeadlineGrowsWithEncodedSize) {
    // The rule is 240 seconds plus one for each full 32,768 bytes, rounded down. So 1,048,576
    // bytes add 32 and give 272, and 10,485,760 add 320 and give 560.
    EXPECT_EQ(account::deadline_for(0).count(), 240);
    EXPECT_EQ(account::deadline_for(32'767).count(), 240);
    EXPECT_EQ(account::deadline_for(32'768).count(), 241);
    EXPECT_EQ(account::deadline_for(1'048'576).count(), 272);
    EXPECT_EQ(account::deadline_for(10'485'760).count(), 560);

    // One tag byte, a three-byte length and the body: 32,767 and 32,768 bytes.
    for (auto [body_length, seconds] : {std::pair{32'763, 240}, std::pair{32'764, 241}}) {
        pb::DecideRequest request;
        request.set_body(std::string(static_cast<std::size_t>(body_length), 'x'));
        auto prepared = account::with_token(request, "t");
        ASSERT_TRUE(prepared);
        // The size that counts is that of the encoded message, not of the body. A body of 32,764
        // bytes would by itself still give 240; the four bytes in front of it bring the total to
        // 32,768 and the deadline to 241.
        EXPECT_EQ(prepared->options.timeout->count(), seconds) << body_length;
    }
}

TEST(AccountPrepared, BearerOnlyForVisibleAscii) {
    // A space inside the token is accepted and sent unchanged. The empty message encodes to 0
    // bytes, hence the base deadline of 240 seconds.
    auto unary = account::with_token(pb::Empty(), "tok en");
    ASSERT_TRUE(unary);
    EXPECT_EQ(unary->options.metadata, (account::Metadata{{"authorization", "Bearer tok en"}}));
    EXPECT_EQ(unary->options.timeout, std::chrono::seconds(240));

    // A stream gets the same bearer entry but no deadline, so the size of the request does not
    // limit how long the answer may run.
    auto stream = account::streaming_with_token(pb::ChatRequest(), "t");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->options.metadata.size(), 1u);
    EXPECT_FALSE(stream->options.timeout);

    // gRPC C++ aborts the whole process on such metadata, so they never get
    // that far: control bytes, DEL, and also tab and non-ASCII letters.
    for (const char* token : {"a\nb", "a\rb", "a\x7f", "a\tb", "토큰", "a\x01"}) {
        // The refusal is an ordinary error result with a fixed message that does not repeat the
        // token.
        auto refused = account::with_token(pb::Empty(), token);
        ASSERT_FALSE(refused) << token;
        EXPECT_EQ(account::Failure::of(refused.error()),
                  account::Failure::make(500, "failed to parse metadata value"));
        // Both ways of preparing a call need the check, since either one would hand the token on
        // as metadata.
        EXPECT_FALSE(account::streaming_with_token(pb::Empty(), token)) << token;
    }
}
