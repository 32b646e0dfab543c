// Copilot connections through the relay, answered by the fake runtime as a
// real child process: routes, the runtime's start and reuse, streamed
// answers, tool round trips with parking, removal and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "connections/copilot.hpp"
#include "connections/copilot/access.hpp"
#include "connections/copilot/bridge.hpp"
#include "connections/copilot/runtime.hpp"
#include "connections/copilot/runtime_files.hpp"
#include "connections/relay.hpp"
#include "copilot_fake.hpp"
#include "core/crypto.hpp"
#include "platform/credential_store.hpp"
#include "support/process.hpp"
#include "support/relay_frames.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using connections::Kind;
using core::Json;

using Frames = testing_support::RelayFrames;

// Every process whose command line names a path under `root`.
std::set<int> processes_under(const fs::path& root) {
    return testing_support::pids_naming(root.string());
}

// Fixture that gives each test its own directory, credential store, task pool and module. The fake
// runtime sits at the path the module starts it from and logs to home, so the tests judge the
// bridge by two things: the frames a request sent back, and the log entries read by pids(),
// received() and released().
class Bridge : public ::testing::Test {
  protected:
    Bridge() {
        connections::Settings settings = connections::Settings::standard();
        settings.copilot_runtime_version = "1.0.0";
        module =
            std::make_unique<connections::Module>(dir.path(), fs::path(), store, tasks, settings);
        home = dir / "copilot";
        // The version folder has to match settings.copilot_runtime_version above, or the module
        // looks for the runtime elsewhere.
        program = dir / "copilot-runtime" / "1.0.0" / "copilot-runtime";
        install();
        configure();
    }
    ~Bridge() override {
        // Nothing of the bridge outlives the test.
        connections::copilot::forget_connection(*module->copilot, "", {});
        // Requests still on the pool could be using a runtime, so they end before the process
        // check. That check polls, because a process told to stop takes a moment to disappear.
        tasks.wait_idle();
        EXPECT_TRUE(copilot_fake::eventually([&] { return processes_under(dir.path()).empty(); }))
            << "a runtime process was left";
    }

    // The runtime's two files with the digest list an install writes.
    void install() {
        // Can run twice in one test: the program is overwritten, and the old digest list is
        // removed before a new one is written. StartFailuresLeaveNoProcess uses this to put back
        // the program it deleted.
        fs::create_directories(program.parent_path());
        fs::copy_file(copilot_fake::program(), program, fs::copy_options::overwrite_existing);
        testing_support::write_file(program.parent_path() / "runtime.node", "companion");
        fs::remove(program.parent_path() / "SHA256SUMS");
        auto digest = [](const fs::path& p) {
            return core::sha256_hex(testing_support::read_file(p));
        };
        // The digests are passed program first, runtime.node second, and are taken from the files
        // as they now lie on disk.
        ASSERT_TRUE(connections::copilot::write_manifest(
            program.parent_path(),
            {digest(program), digest(program.parent_path() / "runtime.node")}));
    }

    // Copies start_limit and tool_wait into the module, so a test that changes either must call
    // this again. The offset is different: the clock reads it on each call, and a new value counts
    // at once.
    void configure() {
        connections::copilot::Timing t;
        t.start_limit = start_limit;
        t.tool_wait = tool_wait;
        // An hour is longer than the largest clock offset the tests set, 1800 seconds.
        t.sweep_after = std::chrono::hours(1);
        // Real time plus the offset lets a test jump ahead without sleeping. Real time still runs,
        // so at an offset of 1800 s anything parked earlier in the test is at least 1800 s old.
        t.now = [this] { return std::chrono::steady_clock::now() + offset.load(); };
        module->copilot->configure(std::move(t));
    }

    // A grant with its first part empty and the token in its second. The runtime gets that token
    // unchanged in its environment.
    static std::string grant(const std::string& token) {
        return connections::copilot::Grant{std::nullopt, token}.text();
    }
    std::string add(Kind kind = Kind::copilot, const std::string& token = "gho_one") {
        // A compatible connection is given a loopback address, so a request through it stays on
        // this machine.
        const std::string url = kind == Kind::compatible ? "http://127.0.0.1:9" : "";
        auto saved = connections::save(*module, {"", kind, "c", url, nullptr},
                                       kind == Kind::copilot ? grant(token) : "k");
        EXPECT_TRUE(saved) << saved.error().message;
        return saved->id;
    }

    // The frames are shared with the channel, so a test can read them while the request is still
    // running. The id is 0 when the request was refused.
    struct Started {
        std::shared_ptr<Frames> frames;
        std::uint32_t id = 0;
    };
    // Returns as soon as the request is accepted, with the answer still to come from the task
    // pool. Tests that overlap requests or cancel one use this; the others use fetch().
    Started start(const std::string& id, const std::string& method, const std::string& path,
                  std::optional<std::string> body) {
        auto frames = std::make_shared<Frames>();
        auto started = connections::ai_connection_fetch(*module, id, method, path, body,
                                                        ipc::Channel(1, frames));
        EXPECT_TRUE(started) << started.error().message;
        return {frames, started ? *started : 0};
    }
    std::shared_ptr<Frames> fetch(const std::string& id, const std::string& method,
                                  const std::string& path, std::optional<std::string> body) {
        auto s = start(id, method, path, std::move(body));
        // Waits for the whole pool, not just this request, so the frames are complete on return. A
        // request that never ends must go through start() instead.
        tasks.wait_idle();
        return s.frames;
    }
    std::shared_ptr<Frames> ask(const std::string& id, const Json& body) {
        return fetch(id, "POST", "/chat/completions", core::dump_json(body));
    }
    // The model name selects what the fake runtime does, such as "tools", "hang", "die" or
    // "error:503". Without messages the body holds one user message, and without tools the key is
    // left out rather than sent as null.
    static Json chat_body(const std::string& model, Json messages = nullptr, Json tools = nullptr) {
        Json body = {{"model", model}};
        body["messages"] =
            messages.is_null() ? Json::array({{{"role", "user"}, {"content", "Hi"}}}) : messages;
        if (!tools.is_null()) body["tools"] = tools;
        return body;
    }
    // One pid per logged start, oldest first. A pid stays in the list after its process has ended,
    // so the size counts starts and not living processes.
    std::vector<int> pids() {
        std::vector<int> out;
        for (auto& e : copilot_fake::entries(home, "start")) out.push_back(e["pid"]);
        return out;
    }
    std::vector<Json> received(const std::string& method) {
        std::vector<Json> out;
        // Logged messages without a method give "" here and are passed over. The rest keep their
        // log order, so at(0) is the first one sent and back() the latest.
        for (auto& e : copilot_fake::entries(home, "message"))
            if (e["message"].value("method", "") == method) out.push_back(e["message"]["params"]);
        return out;
    }
    // True only if the last three messages naming the session are abort, detach and delete, in
    // that order. A log of send, abort, detach is not yet a release, and a message after the
    // delete would undo one. Callers poll, since the log can lag behind the answer.
    bool released(const std::string& session) {
        std::vector<std::string> seen;
        for (auto& e : copilot_fake::entries(home, "message")) {
            const auto& m = e["message"];
            if (m.contains("params") && m["params"].value("sessionId", "") == session)
                seen.push_back(m.value("method", ""));
        }
        return seen.size() >= 3 && seen[seen.size() - 3] == "session.abort" &&
               seen[seen.size() - 2] == "session.detach" && seen.back() == "session.delete";
    }

    testing_support::TempDir dir;
    fs::path home, program;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"copilot-test", 32}};
    // Declared after the store and the pool it was built with, so it is destroyed before them.
    std::unique_ptr<connections::Module> module;
    // Atomic because the test thread sets it while pool threads may be reading the clock.
    std::atomic<std::chrono::steady_clock::duration> offset{};
    std::chrono::steady_clock::duration start_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration tool_wait = std::chrono::seconds(30);
};

TEST_F(Bridge, RoutesAndTheModelList) {
    std::string id = add();
    // The body is not JSON and the request still succeeds: this route does not parse it.
    auto listed = fetch(id, "GET", "/models", "not json");
    ASSERT_EQ(listed->kinds(), "head data done ");
    EXPECT_EQ(listed->all()[0]["status"], 200);
    // Compared as text, so key order counts too: name comes before id and vision before alpha,
    // which sorting the keys would reverse.
    EXPECT_EQ(
        listed->data(),
        R"({"models":[{"name":"GPT Z","id":"gpt-z","capabilities":{"vision":true,"alpha":1}}]})");

    struct Route {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        const char* text;
    };
    // The first five rows miss a route by a single detail each: letter case, a trailing slash, a
    // prefix or the wrong method. The last two have a valid route and a body that does not parse.
    const std::vector<Route> refused = {
        {"get", "/models", std::nullopt, "요청 경로가 맞지 않습니다."},
        {"GET", "/models/", std::nullopt, "요청 경로가 맞지 않습니다."},
        {"GET", "/v1/models", std::nullopt, "요청 경로가 맞지 않습니다."},
        {"POST", "/models", std::nullopt, "요청 경로가 맞지 않습니다."},
        {"GET", "/chat/completions", std::nullopt, "요청 경로가 맞지 않습니다."},
        {"POST", "/chat/completions", std::string(""), "요청 본문이 맞지 않습니다."},
        {"POST", "/chat/completions", std::string("{"), "요청 본문이 맞지 않습니다."},
    };
    // A refusal is the return value of the fetch call itself. Failures after acceptance, such as a
    // missing runtime, arrive as a "failed" frame instead.
    for (const auto& r : refused) {
        auto frames = std::make_shared<Frames>();
        auto answer = connections::ai_connection_fetch(*module, id, r.method, r.path, r.body,
                                                       ipc::Channel(1, frames));
        ASSERT_FALSE(answer) << r.method << " " << r.path;
        EXPECT_EQ(answer.error().status, 400);
        EXPECT_EQ(answer.error().message, r.text);
    }

    // One counter for every relayed request, whatever its kind.
    std::string other = add(Kind::compatible);
    auto a = start(id, "GET", "/models", std::nullopt);
    auto b = start(other, "GET", "/models", std::nullopt);
    // A body that is absent is accepted, while the empty string above was refused.
    auto c = start(id, "POST", "/chat/completions", std::nullopt);  // planned as {}
    tasks.wait_idle();
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(c.id, b.id + 1);
    EXPECT_EQ(c.frames->kinds().substr(0, 5), "head ");
}

TEST_F(Bridge, OneRuntimePerTokenStartedAsDocumented) {
    std::string id = add();
    // Both requests are under way before either is waited for, so they can both find no runtime
    // running. A single start entry shows that they shared one.
    auto first = start(id, "GET", "/models", std::nullopt);
    auto second = start(id, "GET", "/models", std::nullopt);
    tasks.wait_idle();
    EXPECT_EQ(first.frames->kinds(), "head data done ");
    EXPECT_EQ(second.frames->kinds(), "head data done ");
    auto starts = copilot_fake::entries(home, "start");
    ASSERT_EQ(starts.size(), 1u);
    const Json& s = starts[0];
    // The arguments name only the environment variable that holds the token; the token itself is
    // checked in the environment below.
    Json argv =
        Json::array({program.string(), "--headless", "--no-auto-update", "--log-level", "error",
                     "--stdio", "--auth-token-env", "BRINDLE_COPILOT_TOKEN", "--no-auto-login"});
    EXPECT_EQ(s["argv"], argv);
    EXPECT_EQ(s["env"]["COPILOT_TELEMETRY_DISABLED"], "true");
    EXPECT_EQ(s["env"]["COPILOT_DISABLE_KEYTAR"], "1");
    EXPECT_EQ(s["env"]["COPILOT_HOME"], home.string());
    EXPECT_EQ(s["env"]["BRINDLE_COPILOT_TOKEN"], "gho_one");
    EXPECT_EQ(s["cwd"], home.string());
    // Only the standard streams are open in the child, so no other descriptor of the test process
    // was inherited.
    EXPECT_EQ(s["fds"], Json::array({0, 1, 2}));

    // A parked session holds the old runtime after the token was renewed.
    ask(id, chat_body("tools"));
    ASSERT_TRUE(connections::put_key(*module, id, grant("gho_two")));
    // The new token needs a runtime of its own, which makes two starts. The first process stays
    // alive because its parked session still needs it.
    auto renewed = fetch(id, "GET", "/models", std::nullopt);
    EXPECT_EQ(renewed->kinds(), "head data done ");
    ASSERT_EQ(pids().size(), 2u);
    const int old_pid = pids()[0];
    EXPECT_EQ(copilot_fake::entries(home, "start")[1]["env"]["BRINDLE_COPILOT_TOKEN"], "gho_two");
    EXPECT_TRUE(copilot_fake::alive(old_pid));
    // Expired, the session is released and lets its runtime go.
    offset = std::chrono::seconds(1800);
    // The call id "x" matches nothing parked, so a new session answers. The results still matter:
    // a request that carries them sweeps expired sessions, and one without them does not.
    Json results =
        Json::array({{{"role", "user"}, {"content", "A"}},
                     {{"role", "assistant"}, {"tool_calls", Json::array({{{"id", "x"}}})}},
                     {{"role", "tool"}, {"tool_call_id", "x"}, {"content", "r"}}});
    ask(id, chat_body("message", results));
    EXPECT_TRUE(copilot_fake::eventually([&] { return !copilot_fake::alive(old_pid); }));
    EXPECT_TRUE(copilot_fake::alive(pids()[1]));
}

TEST_F(Bridge, StartFailuresLeaveNoProcess) {
    std::string id = add();
    // The request is accepted and then fails with 428, and no start entry appears because there
    // was nothing to run.
    fs::remove(program);
    auto missing = fetch(id, "GET", "/models", std::nullopt);
    ASSERT_EQ(missing->kinds(), "failed ");
    EXPECT_EQ(missing->all()[0]["status"], 428);
    EXPECT_EQ(missing->all()[0]["message"],
              "AI 설정의 모델 연결에서 Copilot 실행 파일을 업데이트해 주세요.");
    EXPECT_TRUE(pids().empty());

    install();
    // No runtime has run yet in this test, so the folder is made here before the file that tells
    // the fake to hang is written.
    fs::create_directories(home);
    testing_support::write_file(home / "fake-start", "hang");
    start_limit = std::chrono::seconds(3);
    // Without this call the module would keep the 30 second limit it was given in the constructor.
    configure();
    auto hung = fetch(id, "GET", "/models", std::nullopt);
    ASSERT_EQ(hung->kinds(), "failed ");
    EXPECT_EQ(hung->all()[0]["status"], 504);
    EXPECT_EQ(hung->all()[0]["message"], "Copilot이 시작하지 않았습니다. 다시 시도해 주세요.");
    // The process did start here, so the 504 alone is not enough: it must also have been ended.
    EXPECT_TRUE(copilot_fake::eventually([&] { return processes_under(dir.path()).empty(); }));

    fs::remove(home / "fake-start");
}

TEST_F(Bridge, AnswersStreamAsChunks) {
    std::string id = add();
    const std::string done = "data: [DONE]\n\n";
    // A normal end is two chunks, the finish reason and then the usage. The [DONE] line is added
    // separately by each case.
    auto stop = [](const char* usage) {
        return std::string(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
               "\n\n" + "data: " + usage + "\n\n";
    };
    // The usage chunk is sent even when the runtime reported no usage, with zeros in it.
    const char* zero =
        R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"cost":0}})";
    // The text is pasted in without JSON escaping, so it must not contain quotes or backslashes.
    auto content = [](const char* text) {
        return std::string(R"(data: {"choices":[{"index":0,"delta":{"content":")") + text +
               "\"}}]}\n\n";
    };
    auto error = [](const char* text, int code) {
        return std::string(R"(data: {"error":{"message":")") + text +
               "\",\"code\":" + std::to_string(code) + "}}\n\n";
    };
    struct Case {
        const char* model;
        std::string stream;
    };
    // An error chunk ends the stream with no finish reason, usage or [DONE], and text already sent
    // stays, as in "aborted". Of the error codes only the number 503 is passed on. 399, 65536 and
    // the string "503" all become 502; 65536 would turn into 0 if it were cut to 16 bits.
    const std::vector<Case> cases = {
        {"deltas", content("Hel") + content("lo") + stop(zero) + done},
        {"message", content("Hello") + stop(zero) + done},
        {"reasoning",
         std::string(R"(data: {"choices":[{"index":0,"delta":{"reasoning":"think"}}]})") + "\n\n" +
             stop(zero) + done},
        {"usage",
         stop(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":7,"cost":0}})") +
             done},
        {"aborted", content("A") + error("Copilot이 답을 멈췄습니다.", 499)},
        {"error:399", error("bad", 502)},
        {"error:65536", error("bad", 502)},
        {"error:\"503\"", error("bad", 502)},
        {"error:503", error("bad", 503)},
    };
    for (const auto& c : cases) {
        auto frames = ask(id, chat_body(c.model));
        EXPECT_EQ(frames->kinds().substr(0, 5), "head ") << c.model;
        // The frame sequence ends in "done" even for the error cases, since the error travels
        // inside the stream.
        EXPECT_EQ(frames->all().back()["kind"], "done") << c.model;
        EXPECT_EQ(frames->data(), c.stream) << c.model;
    }
    // All nine cases, errors included, ran on the same process: a failed answer does not cost the
    // runtime.
    EXPECT_EQ(pids().size(), 1u);

    // Here the process itself ends in the middle of an answer. The client keeps "A" and gets a
    // 502, and the next request starts a second process.
    auto died = ask(id, chat_body("die"));
    EXPECT_EQ(died->data(), content("A") + error("Copilot 연결이 끊겼습니다.", 502));
    EXPECT_EQ(died->all().back()["kind"], "done");
    auto again = ask(id, chat_body("message"));
    EXPECT_EQ(again->data(), content("Hello") + stop(zero) + done);
    ASSERT_EQ(pids().size(), 2u);
    EXPECT_NE(pids()[0], pids()[1]);
}

TEST_F(Bridge, ToolCallsParkTheSessionUntilTheirResultsCome) {
    std::string id = add();
    // "find" has no parameters and "open" has a string where a schema belongs. The runtime is
    // given an empty object schema for "open" and an empty description.
    Json tools = Json::array(
        {{{"type", "function"}, {"function", {{"name", "find"}}}},
         {{"type", "function"}, {"function", {{"name", "open"}, {"parameters", "loose"}}}}});
    auto asked = ask(id, chat_body("tools", nullptr, tools));
    // Both calls go out in one chunk, told apart by index, with their arguments as JSON text. The
    // stream then finishes normally although the session behind it is still waiting for results.
    const std::string calls =
        R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[)"
        R"({"index":0,"id":"c1","type":"function","function":{"name":"find","arguments":"{\"q\":\"x\"}"}},)"
        R"({"index":1,"id":"c2","type":"function","function":{"name":"open","arguments":"{}"}}]}}]})"
        "\n\n"
        R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
        "\n\n"
        R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"cost":0}})"
        "\n\ndata: [DONE]\n\n";
    EXPECT_EQ(asked->data(), calls);
    auto created = received("session.create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(core::dump_json(created[0]["availableTools"]), R"(["find","open"])");
    EXPECT_EQ(
        core::dump_json(created[0]["tools"][1]),
        R"({"name":"open","description":"","parameters":{"type":"object","properties":{}},"skipPermission":true})");

    // The assistant message names c1 and c2 whatever is passed in; only the tool messages vary.
    // This is how a request can carry fewer results than there were calls.
    auto with_results = [&](std::vector<std::string> results) {
        Json messages =
            Json::array({{{"role", "user"}, {"content", "Hi"}},
                         {{"role", "assistant"},
                          {"content", ""},
                          {"tool_calls", Json::array({{{"id", "c1"}}, {{"id", "c2"}}})}}});
        for (auto& r : results)
            messages.push_back({{"role", "tool"}, {"tool_call_id", r}, {"content", "ok " + r}});
        return chat_body("message", messages);
    };
    // A subset matches nothing: a new session answers.
    ask(id, with_results({"c1"}));
    EXPECT_EQ(received("session.create").size(), 2u);
    EXPECT_TRUE(received("session.tools.handlePendingToolCall").empty());

    auto resumed = ask(id, with_results({"c1", "c2"}));
    // Still two sessions created, so the full set of results went to the parked one.
    EXPECT_EQ(received("session.create").size(), 2u);
    auto handled = received("session.tools.handlePendingToolCall");
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0]["requestId"], "r1");  // the later request for c1 won
    EXPECT_EQ(handled[1]["result"], "ok c2");
    // The model "message" answers "Hello" in a new session, so this text can only come from the
    // session that was resumed.
    EXPECT_NE(resumed->data().find("after tools"), std::string::npos);
    const std::string session = handled[0]["sessionId"];
    EXPECT_TRUE(copilot_fake::eventually([&] { return released(session); }));

    // Announced before the message that lists them, the calls still complete.
    auto early = ask(id, chat_body("tools-early"));
    EXPECT_NE(early->data().find("\"finish_reason\":\"tool_calls\""), std::string::npos);
    EXPECT_NE(early->data().find("data: [DONE]"), std::string::npos);

    // A repeated call id can never be complete: the wait for it ends.
    tool_wait = std::chrono::seconds(2);
    configure();
    auto repeated = ask(id, chat_body("tools-repeat"));
    EXPECT_EQ(
        repeated->data(),
        std::string(
            R"(data: {"error":{"message":"Copilot이 도구 호출을 마치지 못했습니다.","code":502}})") +
            "\n\n");

    // A tool-less plan still names its (empty) available tools.
    EXPECT_EQ(core::dump_json(received("session.create").back()["availableTools"]), "[]");
}

TEST_F(Bridge, AParkedSessionExpiresAndEveryReleaseIsComplete) {
    std::string id = add();
    ask(id, chat_body("tools"));
    // The first send belongs to the session that is now parked; later requests open others.
    const std::string session = received("session.send").at(0)["sessionId"];
    offset = std::chrono::seconds(1799);
    ask(id, chat_body("message"));  // a plan without results: no sweep of its own
    // Thirty minutes is the limit, and reaching it is enough. These results name both calls and
    // would have resumed the session earlier. Now nothing is handed to it, and it is released.
    offset = std::chrono::seconds(1800);
    Json messages = Json::array(
        {{{"role", "user"}, {"content", "Hi"}},
         {{"role", "assistant"}, {"tool_calls", Json::array({{{"id", "c1"}}, {{"id", "c2"}}})}},
         {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "a"}},
         {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "b"}}});
    ask(id, chat_body("message", messages));
    EXPECT_TRUE(received("session.tools.handlePendingToolCall").empty());
    EXPECT_TRUE(copilot_fake::eventually([&] { return released(session); }));
}

TEST_F(Bridge, RemovingACopilotConnectionForgetsEverything) {
    std::string id = add();
    // Same token as the first connection, so both use one runtime process.
    std::string other = add(Kind::copilot, "gho_one");
    std::string plain = add(Kind::compatible);
    ask(other, chat_body("tools"));
    const int pid = pids().at(0);

    auto cached = [&](const std::string& who) {
        auto held = connections::copilot::TOKENS.lock({});
        return held->entries().contains(who);
    };
    {
        // The inner block gives the lock back before the removals below, which work on the same
        // cache. Entries valid for an hour mean that one found missing was erased and did not
        // merely run out.
        auto held = connections::copilot::TOKENS.lock({});
        for (auto& who : {id, other, plain})
            held->entries()[who] = {"gho_one",
                                    std::chrono::steady_clock::now() + std::chrono::hours(1)};
    }
    // Removing a connection of another kind touches neither the cached tokens nor the runtime.
    ASSERT_TRUE(connections::ai_connection_remove(*module, plain));
    tasks.wait_idle();
    EXPECT_TRUE(cached(plain));
    EXPECT_TRUE(copilot_fake::alive(pid));

    // The shared process ends although the other connection still has a session parked on it. Only
    // the removed connection loses its cached token.
    ASSERT_TRUE(connections::ai_connection_remove(*module, id));
    tasks.wait_idle();
    EXPECT_FALSE(cached(id));
    EXPECT_TRUE(cached(other));
    EXPECT_TRUE(copilot_fake::eventually([&] { return !copilot_fake::alive(pid); }));
    auto sends = received("session.abort");
    EXPECT_EQ(sends.size(), 1u);  // the other connection's parked session

    // The remaining connection is still usable and simply starts a new runtime.
    auto next = fetch(other, "GET", "/models", std::nullopt);
    EXPECT_EQ(next->kinds(), "head data done ");
    EXPECT_EQ(pids().size(), 2u);
}

TEST_F(Bridge, ACancelledStreamSendsNothingMoreAndReleasesItsSession) {
    std::string id = add();
    // Started without waiting, since this answer does not finish by itself.
    auto s = start(id, "POST", "/chat/completions", core::dump_json(chat_body("hang")));
    // The first frame must be in before the cancel, so that an open stream is cancelled and not a
    // request still waiting to run.
    ASSERT_TRUE(s.frames->wait_for(1));
    connections::ai_connection_cancel(*module, s.id);
    tasks.wait_idle();
    // Neither data nor a closing "done" follows the cancel.
    EXPECT_EQ(s.frames->kinds(), "head ");
    std::string session = received("session.send").at(0)["sessionId"];
    EXPECT_TRUE(copilot_fake::eventually([&] { return released(session); }));
}

}  // namespace
