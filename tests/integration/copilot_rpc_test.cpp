// The runtime client against the fake runtime as a child process, and
// against raw bytes on a pipe for the framing faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "connections/copilot/rpc.hpp"
#include "copilot_fake.hpp"
#include "core/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using connections::copilot::RpcClient;
using connections::copilot::Subscription;

// Starts the fake runtime as a child and gives both ends of its stdin and stdout pipes to the
// client. COPILOT_HOME is the test's own directory, the one copilot_fake::entries reads the log
// from, so a file meant to steer the fake has to be written there before a Fake is built.
struct Fake {
    explicit Fake(const testing_support::TempDir& dir) {
        core::SpawnOptions options;
        options.pipe_stdin = options.pipe_stdout = true;
        options.set_env = {{"COPILOT_HOME", dir.path().string()}};
        auto started = core::Child::spawn(copilot_fake::program(), {}, options);
        EXPECT_TRUE(started) << started.error().described();
        child.emplace(std::move(*started));
        client = std::make_unique<RpcClient>(std::move(child->stdin_pipe()),
                                             std::move(child->stdout_pipe()));
    }
    // Declared before the client so that it is destroyed after it: the client lets go of the pipes
    // first, then the child goes.
    std::optional<core::Child> child;
    std::unique_ptr<RpcClient> client;
};

// Collects event types up to and including session.idle. A stream that stops earlier gets a
// closing marker instead, so one comparison checks both the events and how they ended. The 10 s
// deadline is set anew for each event and does not bound the whole drain.
std::vector<std::string> drain(Subscription& events) {
    std::vector<std::string> seen;
    for (;;) {
        auto next = events.next({}, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (next.got != Subscription::Got::event) {
            seen.push_back(next.got == Subscription::Got::ended ? "<ended>" : "<timeout>");
            return seen;
        }
        seen.push_back(next.event.type);
        if (next.event.type == "session.idle") return seen;
    }
}

TEST(CopilotRpc, SpeaksToTheRuntimeAndAnswersItsRequests) {
    testing_support::TempDir dir;
    Fake fake(dir);
    ASSERT_TRUE(connections::copilot::handshake(*fake.client, {}));

    // The expected text is not alphabetical at either level: a client that sorted its keys would
    // put capabilities first and alpha before vision.
    auto models = fake.client->call("models.list", core::Json::object(), {});
    ASSERT_TRUE(models);
    // Key order as the runtime wrote it.
    EXPECT_EQ(
        core::dump_json(*models),
        R"({"models":[{"name":"GPT Z","id":"gpt-z","capabilities":{"vision":true,"alpha":1}}]})");

    connections::copilot::SessionConfig config{"ask", "", {}, {}, std::nullopt};
    auto session = connections::copilot::create_session(*fake.client, config, {});
    ASSERT_TRUE(session);
    // Subscribed before the message is sent, so that no event of the turn can come ahead of its
    // listener.
    auto events = fake.client->subscribe(*session);
    ASSERT_TRUE(
        connections::copilot::send_message(*fake.client, *session, "hi", core::Json::array(), {}));
    EXPECT_EQ(drain(events), (std::vector<std::string>{"assistant.message", "session.idle"}));

    // An error answer keeps the connection.
    auto unknown = fake.client->call("no.such", core::Json::object(), {});
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(connections::copilot::connection_lost(unknown.error()));
    EXPECT_EQ(unknown.error().message, "Method not found");
    EXPECT_TRUE(fake.client->call("ping", core::Json::object(), {}));

    // The runtime's own request was answered, not left waiting. The answer went out before
    // the calls above and the runtime reads in order, so their answers mean it is logged.
    auto log = copilot_fake::entries(dir.path(), "message");
    auto reply =
        std::find_if(log.begin(), log.end(), [](auto& e) { return e["message"]["id"] == "srv-1"; });
    ASSERT_NE(reply, log.end());
    // -32601 is JSON-RPC's code for an unknown method: the client refuses a request it does not
    // serve instead of ignoring it.
    EXPECT_EQ((*reply)["message"]["error"]["code"], -32601);
}

TEST(CopilotRpc, ARuntimeThatDiesEndsItsStreamsAndBreaksTheConnection) {
    testing_support::TempDir dir;
    Fake fake(dir);
    // Differs from the session above only in the first value, which makes the fake die in the
    // middle of the turn.
    connections::copilot::SessionConfig config{"die", "", {}, {}, std::nullopt};
    auto session = connections::copilot::create_session(*fake.client, config, {});
    ASSERT_TRUE(session);
    auto events = fake.client->subscribe(*session);
    ASSERT_TRUE(
        connections::copilot::send_message(*fake.client, *session, "hi", core::Json::array(), {}));
    // "<ended>" and not "<timeout>": the death itself closes the stream, and nobody waits out the
    // deadline.
    EXPECT_EQ(drain(events), (std::vector<std::string>{"assistant.message_delta", "<ended>"}));
    auto after = fake.client->call("ping", core::Json::object(), {});
    ASSERT_FALSE(after);
    EXPECT_TRUE(connections::copilot::connection_lost(after.error()));
    EXPECT_TRUE(fake.client->broken());
}

TEST(CopilotRpc, AGivenUpRequestReturnsAtOnceAndLeavesTheConnection) {
    testing_support::TempDir dir;
    testing_support::write_file(dir / "fake-start", "hang");
    Fake fake(dir);
    std::stop_source stop;
    // The call blocks this thread, so the stop has to come from another. The stop source is
    // declared first and outlives the thread that uses it.
    std::jthread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto connected = fake.client->call("connect", core::Json::object(), stop.get_token());
    ASSERT_FALSE(connected);
    EXPECT_FALSE(fake.client->broken());
    // Goes over the same pipes as the abandoned connect, so giving up on one request must leave
    // the framing and the other calls intact.
    EXPECT_TRUE(fake.client->call("ping", core::Json::object(), {}));
}

// What the runtime's side of the pipe says, and whether the client then
// sees a broken connection or an error answer.
TEST(CopilotRpc, FramingFaultsBreakTheConnectionAndErrorAnswersDoNot) {
    struct Case {
        std::string bytes;
        // When false the pipe stays open, and the client has to find the fault in the bytes alone,
        // not from an end of file.
        bool close_after;
        bool broken;
    };
    // One byte over the limit, and no body follows: the length has to be refused from the header,
    // without waiting for the message.
    const std::string big =
        "Content-Length: " + std::to_string(connections::copilot::kMaxMessage + 1);
    // Each faulty case breaks one thing. {bad} has the right length of 5 but is no JSON, [] is
    // JSON but no object, and the 9000 letters are a header that never ends. The last case is well
    // formed: its body is exactly 64 bytes and its id 1 is that of a new client's first request.
    const std::vector<Case> cases = {
        {"Content-Length: 5\r\n\r\n{bad}", false, true},
        {"Content-Length: 2\r\n\r\n[]", false, true},
        {"Content-Type: text/plain\r\n\r\n{}", false, true},
        {"Content-Length: 1x\r\n\r\n{}", false, true},
        {"Content-Length 2\r\n\r\n{}", false, true},
        {big + "\r\n\r\n", false, true},
        {std::string(9000, 'a'), false, true},
        {"Content-Length: 100\r\n\r\n{}", true, true},
        {"", true, true},
        {R"(Content-Length: 64)"
         "\r\n\r\n"
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-5,"message":"refused"}})",
         false, false},
    };
    for (const auto& c : cases) {
        int to[2], from[2];
        ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
        // Every descriptor gets one owner: the test keeps the runtime's two ends and the client
        // takes the others.
        core::UniqueFd runtime_reads(to[0]), runtime_writes(from[1]);
        RpcClient client{core::UniqueFd(to[1]), core::UniqueFd(from[0])};
        // The runtime answers once the request has reached it: an answer that came before its
        // request would rightly be dropped as nobody's.
        std::jthread runtime([&] {
            char request[256];
            // One read is enough, as only the arrival of the request matters and not its text.
            // Zero or less means the client's end is gone, and then there is nobody to answer.
            if (::read(runtime_reads.get(), request, sizeof request) <= 0) return;
            EXPECT_EQ(::write(runtime_writes.get(), c.bytes.data(), c.bytes.size()),
                      static_cast<ssize_t>(c.bytes.size()));
            if (c.close_after) runtime_writes.reset();
        });
        std::stop_source stop;
        // Keeps a client that misses a fault from hanging the test: after 5 s it stops the call,
        // which then fails the checks below. The predicate is always false, so the wait returns
        // false for a timeout and for its own cancellation alike, and the second test tells them
        // apart.
        std::jthread limit([&](std::stop_token cancelled) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, cancelled, std::chrono::seconds(5), [] { return false; }))
                if (!cancelled.stop_requested()) stop.request_stop();
        });
        auto answer = client.call("ping", core::Json::object(), stop.get_token());
        limit.request_stop();
        runtime.join();
        ASSERT_FALSE(answer) << c.bytes.substr(0, 40);
        // The error and the client must agree: a fault shows in the answer to this call and stays
        // on the client, while a refusal shows in neither.
        EXPECT_EQ(connections::copilot::connection_lost(answer.error()), c.broken)
            << c.bytes.substr(0, 40);
        EXPECT_EQ(client.broken(), c.broken) << c.bytes.substr(0, 40);
        if (!c.broken) {
            EXPECT_EQ(answer.error().message, "refused");
        }
    }
}

}  // namespace
