/*
 * Turns gRPC statuses into the HTTP-style failures that the page and the queue read, and checks
 * each rule of that mapping. Most tests build an RpcStatus with the helpers below, pass it through
 * Failure::from, Failure::mid_stream or http_status, and compare single fields or exact JSON text,
 * so key order and absent keys count too. The remaining path goes through core::Error: Failure::of
 * has to give back the same answer when the error carries a backend status, and only the error's
 * own message when it wraps a system error.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "account/failure.hpp"

using account::Failure;
using account::RpcStatus;
using core::Json;

namespace {

// The defaults leave out metadata and the transport flag, so a test passes only what its rule
// depends on. With code 13 the flag is enough to turn 500 into 503.
RpcStatus status(int code, std::string message = "m", account::Metadata metadata = {},
                 bool transport = false) {
    return RpcStatus{code, std::move(message), std::move(metadata), transport};
}

// The text "down" matches no message rule, so the result depends on the header value alone.
RpcStatus unavailable_with(std::string upstream) {
    return status(14, "down", {{"x-upstream-status", std::move(upstream)}});
}

struct Case {
    const char* name;
    RpcStatus status;
    std::uint16_t http;
};

}  // namespace

TEST(AccountFailure, EveryCodeHasItsNameAndStatus) {
    // The position in the array is the gRPC code, so the order must not change. Code 8 gives 402
    // here because the message is not "busy", and code 0 still gives 500 once it is treated as a
    // failure.
    const std::pair<const char*, std::uint16_t> expected[] = {{"Ok", 500},
                                                              {"Cancelled", 500},
                                                              {"Unknown", 500},
                                                              {"InvalidArgument", 400},
                                                              {"DeadlineExceeded", 504},
                                                              {"NotFound", 404},
                                                              {"AlreadyExists", 500},
                                                              {"PermissionDenied", 403},
                                                              {"ResourceExhausted", 402},
                                                              {"FailedPrecondition", 412},
                                                              {"Aborted", 500},
                                                              {"OutOfRange", 413},
                                                              {"Unimplemented", 501},
                                                              {"Internal", 500},
                                                              {"Unavailable", 503},
                                                              {"DataLoss", 500},
                                                              {"Unauthenticated", 401}};
    // The bound has to match the 17 entries above, since the code is used directly as the index.
    for (int code = 0; code <= 16; ++code) {
        Failure f = Failure::from(status(code, "backend says"));
        EXPECT_EQ(f.grpc, expected[code].first) << code;
        EXPECT_EQ(f.status, expected[code].second) << code;
        EXPECT_EQ(f.message, "backend says") << code;
    }
}

// Which hints count depends on the code. The gateway text matters for code 2 but not for code 1,
// and codes 6, 10 and 15 stay at 500 whatever the message, header or transport flag says.
TEST(AccountFailure, StatusRules) {
    // The upstream value is read as an unsigned 16-bit number with an optional plus: "65535" is
    // kept, "65536" does not fit and falls back to 503. A value of 401, 402 or 503 becomes 502,
    // while 429 and even 0 or 200 pass through unchanged. The control byte literal is split in two
    // because a hex escape would otherwise take the following 2 as one more digit.
    const Case cases[] = {
        // Quota versus busy: only the exact four letters mean busy.
        {"busy", status(8, "busy"), 429},
        {"Busy", status(8, "Busy"), 402},
        {"busy and a space", status(8, "busy "), 402},
        {"longer text", status(8, "busy now"), 402},
        // The upstream status of an Unavailable answer.
        {"429", unavailable_with("429"), 429},
        {"+429", unavailable_with("+429"), 429},
        {"-1", unavailable_with("-1"), 503},
        {"empty", unavailable_with(""), 503},
        {"lone plus", unavailable_with("+"), 503},
        {"401", unavailable_with("401"), 502},
        {"402", unavailable_with("402"), 502},
        {"503", unavailable_with("503"), 502},
        {"0", unavailable_with("0"), 0},
        {"200", unavailable_with("200"), 200},
        {"65535", unavailable_with("65535"), 65535},
        {"65536", unavailable_with("65536"), 503},
        {"letter inside", unavailable_with("4a2"), 503},
        {"control byte",
         unavailable_with("4\x01"
                          "2"),
         503},
        {"no upstream", status(14, "down"), 503},
        {"only the first value counts",
         status(14, "down", {{"x-upstream-status", "x"}, {"x-upstream-status", "429"}}), 503},
        // Gateway failures and transport-level statuses.
        {"gateway 504 anywhere",
         status(2, "error trying to connect while receiving response with status: 504 Gateway"),
         503},
        {"gateway 500 is the backend's", status(2, "while receiving response with status: 500"),
         500},
        {"internal with a cause", status(13, "anything", {}, true), 503},
        {"h2 prefix", status(13, "h2 protocol error: stream reset"), 503},
        {"H2 capitalised", status(13, "H2 protocol error: stream reset"), 500},
        {"cancelled transport", status(1, "transport error"), 503},
        {"cancelled ignores the gateway text",
         status(1, "x while receiving response with status: 503"), 500},
        {"already exists whatever",
         status(6, "transport error", {{"x-upstream-status", "429"}}, true), 500},
        {"aborted whatever", status(10, "transport error", {}, true), 500},
        {"data loss whatever", status(15, "h2 protocol error", {}, true), 500},
    };
    for (const auto& c : cases) EXPECT_EQ(account::http_status(c.status), c.http) << c.name;
}

TEST(AccountFailure, PageObjectHasOnlyPresentKeysInOrderAndNeverTheReason) {
    // This failure did not come from a gRPC status, so the grpc and retryAfter keys are left out
    // instead of being written as null.
    EXPECT_EQ(core::dump_json(account::Failure::of(account::account_changed_error()).to_json()),
              R"({"status":409,"message":"account changed"})");

    // The reason is available to C++ callers through the field, but to_json leaves it out.
    Failure plain = Failure::from(status(5, "gone", {{"x-brindle-reason", "cloud_deleted"}}));
    EXPECT_EQ(plain.reason, "cloud_deleted");
    EXPECT_EQ(core::dump_json(plain.to_json()),
              R"({"status":404,"message":"gone","grpc":"NotFound"})");

    // All three headers act at once: the upstream 429 replaces the 503 of code 14, the retry value
    // stays a string, and the reason is again missing from the JSON.
    Failure full = Failure::from(status(14, "slow down",
                                        {{"x-brindle-reason", "cloud_conflict"},
                                         {"x-upstream-retry-after", "30"},
                                         {"x-upstream-status", "429"}}));
    EXPECT_EQ(core::dump_json(full.to_json()),
              R"({"status":429,"message":"slow down","grpc":"Unavailable","retryAfter":"30"})");

    // Present but empty is kept; unusable bytes count as absent.
    EXPECT_EQ(Failure::from(status(14, "x", {{"x-upstream-retry-after", ""}})).retry_after, "");
    // One bad byte drops the whole value; "3\x80" is not shortened to "3". The failure itself is
    // still built.
    Failure unusable = Failure::from(
        status(14, "x", {{"x-upstream-retry-after", "3\x80"}, {"x-brindle-reason", "a\nb"}}));
    EXPECT_FALSE(unusable.retry_after);
    EXPECT_FALSE(unusable.reason);
    // A tab is text.
    EXPECT_EQ(Failure::from(status(14, "x", {{"x-brindle-reason", "a\tb"}})).reason, "a\tb");
}

TEST(AccountFailure, FramedFailureFollowsItsTag) {
    // write_into adds its keys to an object that already has some, so the tag written first stays
    // first.
    Json frame{{"kind", "failed"}};
    Failure::from(status(8, "busy", {{"x-upstream-retry-after", "5"}})).write_into(frame);
    EXPECT_EQ(
        core::dump_json(frame),
        R"({"kind":"failed","status":429,"message":"busy","grpc":"ResourceExhausted","retryAfter":"5"})");
}

TEST(AccountFailure, MidStreamPrefixesTheStatus) {
    // The number in the prefix is the mapped HTTP status, 503, not the gRPC code 14.
    Failure f = Failure::mid_stream(status(14, "transport error"));
    EXPECT_EQ(f.status, 503);
    EXPECT_EQ(f.message, "http 503: transport error");
    EXPECT_EQ(f.grpc, "Unavailable");

    // Only the message changes form; the reason and the status that belongs to code 5 come through
    // as they do with Failure::from.
    Failure g = Failure::mid_stream(status(5, "gone", {{"x-brindle-reason", "r"}}));
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.message, "http 404: gone");
    EXPECT_EQ(g.reason, "r");
}

TEST(AccountFailure, AnInternalErrorAnswersItsStatusHintAndOnlyItsOwnMessage) {
    using Kind = core::Error::Kind;
    // The inner error holds a file path. Failure::of takes the outer message alone, so the path
    // does not reach the page, and without a status hint the answer is 500.
    core::Error os = core::Error::wrap(Kind::other, "저장하지 못했습니다.",
                                       core::Error::os(EACCES, "open /secret/path"));
    EXPECT_EQ(core::dump_json(Failure::of(os).to_json()),
              R"({"status":500,"message":"저장하지 못했습니다."})");
    EXPECT_EQ(core::dump_json(Failure::of(core::Error::with_status(404, "없습니다.")).to_json()),
              R"({"status":404,"message":"없습니다."})");
}

// Inner parts carry a backend status as the internal error; the command's
// answer must be the Failure it stands for, field for field, the reason the
// queue acts on included.
TEST(AccountFailure, ABackendStatusCarriedAsAnInternalErrorAnswersTheSameFailure) {
    // The comparison uses debug_text because the JSON form omits the reason, and a lost reason
    // would go unnoticed there. Code 99 lies outside the known range 0 to 16 and is answered as
    // "Unknown" with 500.
    const std::pair<RpcStatus, const char*> statuses[] = {
        {status(14, "busy upstream",
                {{"x-upstream-status", "429"},
                 {"x-upstream-retry-after", "30"},
                 {"x-brindle-reason", "quota"}}),
         R"(Failure { status: 429, message: "busy upstream", grpc: "Unavailable", retry_after: "30", reason: "quota" })"},
        {status(9, "cloud_conflict", {{"x-brindle-reason", "cloud_conflict"}}),
         R"(Failure { status: 412, message: "cloud_conflict", grpc: "FailedPrecondition", retry_after: absent, reason: "cloud_conflict" })"},
        {status(99, "odd"),
         R"(Failure { status: 500, message: "odd", grpc: "Unknown", retry_after: absent, reason: absent })"},
    };
    for (const auto& [s, expected] : statuses) {
        const core::Error error = account::backend_error(s);
        EXPECT_EQ(error.kind, core::Error::Kind::reply) << s.message;
        // The error keeps the raw code, 99 included; the naming and mapping happen only when
        // Failure::of reads it.
        EXPECT_EQ(error.code, s.code) << s.message;
        EXPECT_EQ(Failure::of(error).debug_text(), expected);
    }
}
