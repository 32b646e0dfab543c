// The Copilot commands through the headless driver, as the page calls them:
// the GitHub device sign-in against the GitHub stand-in with the grant in a
// real Secret Service (gnome-keyring on a private bus), then the runtime
// install from the release host. The driver finds the peers through the
// test builds' environment settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "copilot_fake.hpp"
#include "copilot_peers.hpp"
#include "core/crypto.hpp"
#include "keyring_session.hpp"
#include "support/driver_session.hpp"
#include "support/process.hpp"
#include "support/relay_frames.hpp"
#include "support/temp_dir.hpp"

using core::Json;

namespace {

namespace fs = std::filesystem;

// The shape of one driver command; a command without arguments still sends an empty object.
Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// The environment is filled in the constructor, and each test creates its driver afterwards,
// because a child process gets a copy of the environment as it is when it starts.
class CopilotDriver : public ::testing::Test {
  protected:
    CopilotDriver() : host(tls / "tls") {
        // The digest setting has to belong to the archive being served. A test that serves another
        // archive must set it again before it starts the driver.
        std::string archive = copilot_peers::runtime_tgz();
        host.serve(archive);
        set("SORREL_TEST_COPILOT_ARCHIVE", host.url());
        set("SORREL_TEST_COPILOT_SHA256", core::sha256_hex(archive));
        set("SORREL_TEST_CA_FILE", host.ca_file());
        set("SORREL_TEST_GITHUB_HOST", github.origin());
        set("SORREL_TEST_GITHUB_CLIENT_ID", "Iv1.0123456789abcdef");
    }
    ~CopilotDriver() override {
        // Environment settings belong to the whole process, so without this they would carry over
        // into later tests.
        for (const char* name :
             {"SORREL_TEST_COPILOT_ARCHIVE", "SORREL_TEST_COPILOT_SHA256", "SORREL_TEST_CA_FILE",
              "SORREL_TEST_GITHUB_HOST", "SORREL_TEST_GITHUB_CLIENT_ID"})
            ::unsetenv(name);
    }
    static void set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
    }

    // The grant stored for the connection, as secret-tool finds it.
    std::optional<std::string> lookup(const std::string& id) {
        return account_testing::secret_lookup("BrindleWord AI", "connection " + id);
    }
    // Reads every regular file below the data directory and names the one that holds the text.
    void expect_nowhere_on_disk(const std::string& text) {
        for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(testing_support::read_file(entry.path()).find(text), std::string::npos)
                << entry.path();
        }
    }
    // The messages the driver printed for `channel`.
    static std::vector<Json> messages(const testing_support::DriverSession& driver,
                                      const std::string& channel) {
        // Covers only the lines the driver session has read so far. Lines still to come must be
        // fetched with driver.next(), as the chat test does.
        std::vector<Json> out;
        for (const Json& line : driver.others)
            if (line.contains("channel") && line["channel"] == channel)
                out.push_back(line["message"]);
        return out;
    }

    // Declared first, so the keyring is there before the other members and goes away after them.
    account_testing::KeyringSession keyring;
    testing_support::TempDir data;
    // Must stay above host, which is constructed with a path inside it.
    testing_support::TempDir tls;
    copilot_peers::ReleaseHost host;
    copilot_peers::FakeGitHub github;
};

TEST_F(CopilotDriver, SignInKeepsTheGrantInTheKeyringAndTheInstallPlacesTheRuntime) {
    github.set_device_reply(200, copilot_peers::device_reply(900, 1));
    // This reply has a refresh token as well as an access token, which decides what is stored
    // further down.
    github.script_token_replies(
        {{200,
          R"({"access_token":"gho_driver","refresh_token":"ghr_driver","expires_in":28800})"}});
    testing_support::DriverSession driver({"--data-dir", data.path().string(), "--record-opens"});

    // There is no Copilot connection yet, so there is nothing to offer an install for, even though
    // the runtime is missing.
    EXPECT_EQ(driver.call(cmd("ai_connection_copilot_runtime_update_target")),
              Json::parse(R"({"ok":null})"));
    Json signed_in =
        driver.call(cmd("ai_connection_sign_in_copilot", {{"onStep", "__CHANNEL__:3"}}));
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    EXPECT_EQ(signed_in["ok"]["name"], "GitHub Copilot");
    EXPECT_EQ(signed_in["ok"]["kind"], "copilot");
    std::string id = signed_in["ok"]["id"];
    // Exactly one step is reported: the code the user types and the page to type it on.
    EXPECT_EQ(
        messages(driver, "__CHANNEL__:3"),
        std::vector<Json>{Json::parse(
            R"({"userCode":"ABCD-1234","verificationUri":"https://github.com/login/device"})")});
    // With --record-opens the driver prints the address it would open as a line of its own,
    // outside the channel.
    bool opened = false;
    for (const Json& line : driver.others)
        if (line.contains("opened") && line["opened"]["url"] == "https://github.com/login/device")
            opened = true;
    EXPECT_TRUE(opened);
    // Only the refresh token is kept when there is one; the access token is stored as null. The
    // next two checks make sure that neither was written to a file.
    EXPECT_EQ(lookup(id), R"({"refresh":"ghr_driver","access":null})");
    expect_nowhere_on_disk("ghr_driver");
    expect_nowhere_on_disk("gho_driver");

    // The runtime is missing: the connection offers the install.
    EXPECT_EQ(driver.call(cmd("ai_connection_copilot_runtime_update_target")), (Json{{"ok", id}}));
    Json installed = driver.call(
        cmd("ai_connection_update_copilot_runtime", {{"id", id}, {"onStep", "__CHANNEL__:4"}}));
    EXPECT_EQ(installed, Json::parse(R"({"ok":null})"));
    auto steps = messages(driver, "__CHANNEL__:4");
    // The first step is a download at 0 bytes and the last is the install. The number of progress
    // steps between them is left open.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front()["kind"], "download");
    EXPECT_EQ(steps.front()["received"], 0);
    EXPECT_EQ(steps.back(), Json::parse(R"({"kind":"install"})"));
    EXPECT_TRUE(fs::is_regular_file(data / "copilot-runtime/1.0.118-2/copilot-runtime"));
    // The same question that returned the connection's id before the install now returns null.
    EXPECT_EQ(driver.call(cmd("ai_connection_copilot_runtime_update_target")),
              Json::parse(R"({"ok":null})"));
    // Cancelling when no install is running is answered as a success, not an error.
    EXPECT_EQ(driver.call(cmd("ai_connection_cancel_copilot_runtime_update")),
              Json::parse(R"({"ok":null})"));

    // A second sign-in keeps the one connection.
    github.script_token_replies({{200, R"({"access_token":"gho_second"})"}});
    Json again = driver.call(cmd("ai_connection_sign_in_copilot", {{"onStep", "__CHANNEL__:5"}}));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["id"], id);
    Json list = driver.call(cmd("ai_connections"));
    EXPECT_EQ(list["ok"].size(), 1u);
    EXPECT_EQ(lookup(id), R"({"refresh":null,"access":"gho_second"})");
    EXPECT_EQ(driver.finish(), 0);
}

// A chat relayed to the runtime the page installed (the fake runtime, served
// by the release host): its streamed answer comes out as channel lines, bad
// requests are refused before anything starts, and the runtime ends with
// the driver.
TEST_F(CopilotDriver, AChatStreamsFromTheInstalledRuntimeAsChannelLines) {
    // The archive now holds the real fake runtime program, because this test runs what it
    // installs.
    std::string archive = copilot_peers::runtime_tgz(
        "linux-x64", testing_support::read_file(copilot_fake::program()));
    // Only the digest is set again; the address from the constructor still applies.
    host.serve(archive);
    set("SORREL_TEST_COPILOT_SHA256", core::sha256_hex(archive));
    github.set_device_reply(200, copilot_peers::device_reply(900, 1));
    github.script_token_replies({{200, R"({"access_token":"gho_chat"})"}});
    testing_support::DriverSession driver({"--data-dir", data.path().string()});
    Json signed_in =
        driver.call(cmd("ai_connection_sign_in_copilot", {{"onStep", "__CHANNEL__:1"}}));
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    const std::string id = signed_in["ok"]["id"];
    // The install has to finish first, since the chat below runs on the program it places.
    ASSERT_EQ(driver.call(cmd("ai_connection_update_copilot_runtime",
                              {{"id", id}, {"onStep", "__CHANNEL__:2"}})),
              Json::parse(R"({"ok":null})"));

    // A null body means the argument is left out of the command altogether.
    struct Refused {
        const char* method;
        const char* path;
        Json body;
        const char* message;
    };
    const std::vector<Refused> refused = {
        {"GET", "/v1/models", nullptr, "요청 경로가 맞지 않습니다."},
        {"POST", "/chat/completions", "{", "요청 본문이 맞지 않습니다."},
    };
    for (const auto& r : refused) {
        Json args = {
            {"id", id}, {"method", r.method}, {"path", r.path}, {"onEvent", "__CHANNEL__:3"}};
        if (!r.body.is_null()) args["body"] = r.body;
        EXPECT_EQ(driver.call(cmd("ai_connection_fetch", args)),
                  (Json{{"err", {{"status", 400}, {"message", r.message}}}}))
            << r.path;
    }
    // The refusals came back as answers to the command, so the channel stayed silent.
    EXPECT_TRUE(messages(driver, "__CHANNEL__:3").empty());
    EXPECT_TRUE(copilot_fake::log(data / "copilot").empty())
        << "a refused request started the runtime";

    Json body = {{"model", "deltas"},
                 {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})}};
    Json started = driver.call(cmd("ai_connection_fetch", {{"id", id},
                                                           {"method", "POST"},
                                                           {"path", "/chat/completions"},
                                                           {"body", core::dump_json(body)},
                                                           {"onEvent", "__CHANNEL__:4"}}));
    // The answer to the command is only a request number; the content arrives on the channel.
    ASSERT_TRUE(started.contains("ok") && started["ok"].is_number_unsigned()) << started.dump();
    // The frames, as the page receives them: some may have come before the
    // answer, the rest follow it.
    testing_support::RelayFrames frames;
    for (const Json& message : messages(driver, "__CHANNEL__:4")) frames.send(4, message);
    // Reads on until the "done" frame. Lines of other channels are skipped, so they cannot mix
    // into the answer.
    while (frames.all().empty() || frames.all().back()["kind"] != "done") {
        Json line = driver.next();
        if (line.contains("channel") && line["channel"] == "__CHANNEL__:4")
            frames.send(4, line["message"]);
    }
    ASSERT_EQ(frames.kinds().substr(0, 5), "head ");
    EXPECT_EQ(frames.all()[0]["status"], 200);
    EXPECT_EQ(frames.data(),
              "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"
              "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n"
              "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
              "data: "
              "{\"choices\":[],\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0,\"cost\":0}}"
              "\n\ndata: [DONE]\n\n");
    // The signed-in grant reached the runtime, which ran from the install.
    auto starts = copilot_fake::entries(data / "copilot", "start");
    // A single start, run from the installed path and with the access token GitHub gave at
    // sign-in.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"][0], (data / "copilot-runtime/1.0.118-2/copilot-runtime").string());
    EXPECT_EQ(starts[0]["env"]["BRINDLE_COPILOT_TOKEN"], "gho_chat");

    EXPECT_EQ(driver.finish(), 0);
    // Polled after the driver has exited, since the child may take a moment longer to go.
    EXPECT_TRUE(copilot_fake::eventually([&] {
        return testing_support::pids_naming(data.path().string()).empty();
    })) << "the runtime outlived the driver";
}

}  // namespace
