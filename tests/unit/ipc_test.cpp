/*
 * Follows a command from its arguments to its answer: a request's payload is decoded into typed
 * values, a dispatcher finds the command by name in a registry, and a responder carries the answer
 * back. The decoding tests call the decoders directly, while the dispatcher tests register small
 * lambdas and pass requests to invoke. Commands registered as Runs::task finish on the pool, so
 * those tests wait for it to go idle before they read an answer. Error texts are compared whole,
 * so a change of wording in the decoders fails here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/runtime.hpp"
#include "ipc/decode.hpp"
#include "ipc/dispatcher.hpp"

using core::Json;
using ipc::Answer;
using ipc::Runs;

namespace {

// Keeps what a channel sends, with the channel's id, and reports success. The lock covers sends
// only. The test reads `sent` without it, which works because its one send has already returned on
// the same thread.
struct Recorder : ipc::ChannelSink {
    std::mutex m;
    std::vector<std::pair<std::uint32_t, Json>> sent;
    bool send(std::uint32_t id, const Json& message) override {
        std::lock_guard l(m);
        sent.emplace_back(id, message);
        return true;
    }
};

// The responder writes to `out` by reference, and one that is dropped unanswered still answers
// from its destructor. The optional must therefore be declared before the request, so that it is
// destroyed after it.
ipc::Request make(std::string name, Json args, std::optional<Answer>& out) {
    ipc::Request r;
    r.name = std::move(name);
    r.payload = std::move(args);
    r.responder = ipc::Responder([&out](Answer a) { out = std::move(a); });
    return r;
}

// Runs a single value's decoder with no command or key around it, so the errors are the bare
// reason, without the "invalid args" prefix that decode_args puts in front.
template <class T>
std::expected<T, std::string> decode_value(const Json& value) {
    ipc::Request r;
    const auto tree = core::json_reader::from_json(value);
    return ipc::Decoder<T>::decode({tree, r});
}

}  // namespace

TEST(Decode, MissingKeyNamesCommandAndKeyAndStopsFirst) {
    std::optional<Answer> out;
    // reopenTabs is wrong too, 5 where a bool is asked for, but the missing pendingUpload comes
    // before it in the key list and is the only fault reported.
    auto r = make("set_close_guard", Json{{"confirmationRequired", true}, {"reopenTabs", 5}}, out);
    auto args = ipc::decode_args<bool, bool, bool>(
        r, "set_close_guard", {"confirmationRequired", "pendingUpload", "reopenTabs"});
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(),
              "invalid args `pendingUpload` for command `set_close_guard`: command set_close_guard "
              "missing required key pendingUpload");
}

TEST(Decode, OptionalTakesMissingAndNullAsAbsent) {
    std::optional<Answer> out;
    auto r = make("c", Json{{"a", nullptr}}, out);
    auto args =
        ipc::decode_args<std::optional<bool>, std::optional<std::string>>(r, "c", {"a", "b"});
    ASSERT_TRUE(args);
    // The first value was given as null and the second key is not there at all. Both come out as
    // an empty optional.
    EXPECT_FALSE(std::get<0>(*args));
    EXPECT_FALSE(std::get<1>(*args));
    // A required argument given as null is a type error, not absence.
    auto r2 = make("c", Json{{"a", nullptr}}, out);
    auto req = ipc::decode_args<bool>(r2, "c", {"a"});
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error(),
              "invalid args `a` for command `c`: invalid type: null, expected a boolean");
}

TEST(Decode, TypeAndRangeTable) {
    struct Case {
        Json value;
        bool ok;
        std::string reason;
    };
    // 4294967295 is 2^32 - 1, the largest u32; one more must be refused, not wrapped to 0. An
    // integer outside the range is an invalid value, while a fraction or a string is an invalid
    // type, even when the string holds digits.
    const std::vector<Case> u32_cases = {
        {Json(7), true, ""},
        {Json(4294967295u), true, ""},
        {Json(4294967296ull), false, "invalid value: integer `4294967296`, expected u32"},
        {Json(-1), false, "invalid value: integer `-1`, expected u32"},
        {Json(1.5), false, "invalid type: floating point `1.5`, expected u32"},
        {Json("7"), false, "invalid type: string \"7\", expected u32"},
    };
    for (const auto& c : u32_cases) {
        auto v = decode_value<std::uint32_t>(c.value);
        EXPECT_EQ(v.has_value(), c.ok) << c.value;
        if (!c.ok) {
            EXPECT_EQ(v.error(), c.reason);
        }
    }
    // This is -(2^53 + 1), which a double cannot hold: a decoder that went through one would give
    // ...992.
    EXPECT_EQ(decode_value<std::int64_t>(Json(-9007199254740993ll)).value(), -9007199254740993ll);
    // 2^64 - 1 fits only an unsigned 64-bit number, so the signed decoder must refuse it and not
    // return -1.
    EXPECT_FALSE(decode_value<std::int64_t>(Json(18446744073709551615ull)));
    // One element of the wrong type fails the whole list.
    EXPECT_FALSE(decode_value<std::vector<std::string>>(Json::array({"a", 1})));
    EXPECT_EQ(decode_value<std::vector<std::string>>(Json::array({"a", "b"})).value().size(), 2u);
}

// Arguments read from the page's text decode to what the same arguments
// given as a value decode to, with the same messages; a repeated key gives
// its last value.
TEST(Decode, ArgumentsFromTextDecodeAsTheValueTheyWrite) {
    struct Case {
        const char* text;
        std::string decoded;  // the arguments as answered, or the error
    };
    // Gives either outcome as one string. Text that is not valid JSON stops at take_argument_text
    // with its own message, so only faults found later by decode_args name a key and the command.
    auto run = [](const char* text) -> std::string {
        std::optional<Answer> out;
        ipc::Request r;
        if (auto refused = ipc::take_argument_text(r, text)) return *refused;
        auto args =
            ipc::decode_args<std::string, std::vector<std::uint32_t>, std::map<std::string, Json>>(
                r, "c", {"s", "n", "m"});
        if (!args) return args.error();
        return core::dump_json(Json{std::get<0>(*args), std::get<1>(*args), std::get<2>(*args)});
    };
    // Faults show a number's value and not its spelling: 2.50 is reported as 2.5 and 1e2 as 100.0.
    // 1e2 is refused as a u32 although it is whole, because an exponent makes it a floating point
    // number. In the last case the position is that of the bracket after the comma, the eighth
    // character of the second line.
    const Case cases[] = {
        {R"({"s":"a\"\u00e9\n한","n":[0,255,4294967295],"m":{"x":{"k":[1.50,-0,1e2]}}})",
         R"(["a\"é\n한",[0,255,4294967295],{"x":{"k":[1.5,0,100.0]}}])"},
        {R"({"s":"a","s":"b","n":[],"m":{"x":1,"y":2,"x":3}})", R"(["b",[],{"x":3,"y":2}])"},
        {"{\"s\":\"a\",\n \"n\":[1,2.50],\"m\":{}}",
         "invalid args `n` for command `c`: invalid type: floating point `2.5`, expected u32"},
        {R"({"s":"a","n":[1e2],"m":{}})",
         "invalid args `n` for command `c`: invalid type: floating point `100.0`, expected u32"},
        {R"({"s":"a","n":[-1],"m":{}})",
         "invalid args `n` for command `c`: invalid value: integer `-1`, expected u32"},
        {R"({"s":"a","n":{"0":1},"m":{}})",
         "invalid args `n` for command `c`: invalid type: map, expected a sequence"},
        {R"({"s":"a","n":[],"m":[]})",
         "invalid args `m` for command `c`: invalid type: sequence, expected a map"},
        {R"({"n":[],"m":{}})",
         "invalid args `s` for command `c`: command c missing required key s"},
        {"{\"s\":\"a\",\n\"n\":[1,]}", "invalid JSON arguments: trailing comma at line 2 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text), c.decoded) << c.text;
}

TEST(Decode, ChannelFromItsStringForm) {
    auto sink = std::make_shared<Recorder>();
    ipc::Request r;
    // A decoded channel sends through the sink of the request it came with, so the sink has to be
    // set before decoding.
    r.channels = sink;
    auto decode = [&r](const Json& value) {
        const auto tree = core::json_reader::from_json(value);
        return ipc::Decoder<ipc::Channel>::decode({tree, r});
    };
    auto ch = decode(Json("__CHANNEL__:12"));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->id(), 12u);
    EXPECT_EQ(ch->key(), "__CHANNEL__:12");
    EXPECT_TRUE(ch->send(Json(0.5)));
    ASSERT_EQ(sink->sent.size(), 1u);
    // In turn: no digits, something other than digits, the wrong prefix, a trailing space, and a
    // number above the u32 maximum of 4294967295.
    for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "CHANNEL:1", "__CHANNEL__:1 ",
                            "__CHANNEL__:99999999999"})
        EXPECT_FALSE(decode(Json(bad))) << bad;
    EXPECT_FALSE(decode(Json(5)));
}

TEST(Decode, RawTakesTheBodyWhateverItsKind) {
    std::optional<Answer> out;
    ipc::Request r = make("w", Json::object(), out);
    // Raw stands for the whole request and not for one key, so decoding succeeds for a JSON
    // payload too. The command body finds out what arrived by asking for bytes().
    auto args = ipc::decode_args<ipc::Raw>(r, "w", {""});
    ASSERT_TRUE(args);
    EXPECT_FALSE(std::get<0>(*args).bytes());  // JSON arrived: the body refuses it itself
    ipc::Request r2;
    r2.payload = core::Bytes{1, 2, 3};
    r2.headers.add("X-Create-New", "1");
    auto raw = ipc::decode_args<ipc::Raw>(r2, "w", {""});
    ASSERT_TRUE(raw);
    ASSERT_TRUE(std::get<0>(*raw).bytes());
    EXPECT_EQ(std::get<0>(*raw).bytes()->size(), 3u);
    // The headers travel with the raw body, and the name is found although it was added in other
    // letter case.
    EXPECT_EQ(std::get<0>(*raw).headers.get("x-create-new"), "1");
}

// The dispatcher is built from the registry and the pool, so it is declared after them. Registered
// lambdas capture locals of the test by reference, and those are gone before the fixture is, so a
// test that starts a task has to call pool.wait_idle() before it returns.
class DispatcherTest : public ::testing::Test {
  protected:
    core::TaskPool pool{{.name = "t", .max_threads = 4}};
    ipc::Registry registry;
    ipc::Dispatcher dispatcher{registry, pool};
};

TEST_F(DispatcherTest, ExactNameOnly) {
    std::atomic<int> runs{0};
    registry.add0("set_close_guard", Runs::sync, [&] {
        ++runs;
        return Answer::ok();
    });
    // Near misses of the registered name: other case, a trailing space, the last letter cut off,
    // and nothing at all.
    for (const char* name : {"Set_close_guard", "set_close_guard ", "set_close_guar", ""}) {
        std::optional<Answer> out;
        auto r = make(name, Json::object(), out);
        EXPECT_FALSE(dispatcher.invoke(r)) << name;
        EXPECT_FALSE(out);
        EXPECT_FALSE(r.responder.answered());  // handed back for the not-found answer
        // Answering by hand uses up the responder, which would otherwise send its own error answer
        // when the request is destroyed.
        r.responder.answer(Answer::ok());
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, SyncAnswersInsideTaskAnswersLater) {
    registry.add0("now", Runs::sync, [] { return Answer::ok("sync"); });
    // Holds the task back. The body sleeps for up to a minute unless a stop is requested, which
    // leaves time to see that invoke returned before any answer came.
    std::stop_source gate;
    std::atomic<bool> on_worker{false};
    auto caller = std::this_thread::get_id();
    registry.add<std::string>("later", Runs::task, {"text"}, [&](std::string text) {
        core::sleep_for(gate.get_token(), std::chrono::minutes(1));
        on_worker = std::this_thread::get_id() != caller;
        return Answer::ok(text);
    });
    std::optional<Answer> a, b;
    auto r1 = make("now", Json::object(), a);
    EXPECT_TRUE(dispatcher.invoke(r1));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->json, "sync");
    // The later answer is written on a pool thread, so `b` is locked for as long as the task may
    // be running.
    std::mutex m;
    ipc::Request r2;
    r2.name = "later";
    r2.payload = Json{{"text", "t"}};
    r2.responder = ipc::Responder([&](Answer x) {
        std::lock_guard l(m);
        b = std::move(x);
    });
    EXPECT_TRUE(dispatcher.invoke(r2));
    {
        // The lock must be released before the wait below: the worker needs it to store its
        // answer, and wait_idle would not return while the worker was blocked.
        std::lock_guard l(m);
        EXPECT_FALSE(b);
    }
    gate.request_stop();
    // Once the pool is idle the answer has been stored, so `b` is read without the lock from here
    // on.
    pool.wait_idle();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->json, "t");
    EXPECT_TRUE(on_worker);
}

TEST_F(DispatcherTest, TaskDecodingErrorAndThrownBodyAnswerMessages) {
    std::atomic<int> runs{0};
    registry.add<std::uint32_t>("needs_id", Runs::task, {"id"}, [&](std::uint32_t) {
        ++runs;
        return Answer::ok();
    });
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    registry.add0("throws", Runs::task, []() -> Answer { throw std::runtime_error("boom"); });
    std::optional<Answer> a, b;
    auto r1 = make("needs_id", Json{{"id", -3}}, a);
    auto r2 = make("throws", Json::object(), b);
    dispatcher.invoke(r1);
    dispatcher.invoke(r2);
    pool.wait_idle();
    ASSERT_TRUE(a && a->is_error());
    EXPECT_EQ(
        a->json,
        "invalid args `id` for command `needs_id`: invalid value: integer `-3`, expected u32");
    // The -3 was refused while decoding, so the body did not run, yet the caller still got an
    // answer.
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(b && b->is_error());
    EXPECT_EQ(b->json, "internal error: boom");
}

TEST_F(DispatcherTest, ASecondRegistrationOfANameIsRefusedAndFailsTheCheck) {
    registry.add0("first_only", Runs::sync, [] { return Answer::ok("first"); });
    registry.add0("other", Runs::sync, [] { return Answer::ok("other"); });
    EXPECT_TRUE(registry.check());
    // Every way of registering meets the same rule.
    registry.add0("first_only", Runs::sync, [] { return Answer::ok("second"); });
    registry.add<std::string>("first_only", Runs::task, {"text"},
                              [](std::string) { return Answer::ok("third"); });
    // The fourth form takes two functions, one that returns a value and one that is given it.
    registry.add_taking<>(
        "first_only", {}, [] { return 0; }, [](int) { return Answer::ok("fourth"); });
    std::optional<Answer> out;
    auto r = make("first_only", Json::object(), out);
    EXPECT_TRUE(dispatcher.invoke(r));
    // Had one of the task registrations replaced the first, its answer would come from the pool;
    // waiting gives it time to show.
    pool.wait_idle();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->json, "first");
    auto checked = registry.check();
    ASSERT_FALSE(checked);
    // The name was refused three times but is listed once.
    EXPECT_EQ(checked.error().message, "commands registered more than once: first_only");
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesThePageWaiting) {
    int calls = 0;
    std::optional<Answer> last;
    {
        ipc::Responder r([&](Answer a) {
            ++calls;
            last = std::move(a);
        });
        // Both objects end with this block. The count stays at 1 only if the moved-from responder
        // is silent when destroyed and the second answer is dropped.
        ipc::Responder moved = std::move(r);
        moved.answer(Answer::ok(1));
        moved.answer(Answer::ok(2));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last->json, 1);
    {
        // Destroyed without an answer, so the destructor sends an error in its place.
        ipc::Responder dropped([&](Answer a) {
            ++calls;
            last = std::move(a);
        });
    }
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(last->is_error());
}

TEST(Headers, CaseInsensitiveLookup) {
    ipc::Headers h;
    h.add("X-Document-SHA256", "abc");
    EXPECT_EQ(h.get("x-document-sha256"), "abc");
    EXPECT_FALSE(h.get("x-document-target"));
}
