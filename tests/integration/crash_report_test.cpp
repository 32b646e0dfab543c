// Crash reports through the real program (the headless driver): a crash in a
// test build is spooled, then sent by the next start to a loopback receiver
// through the event filter.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "bug_report/report.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update_peers.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::json_lines;
using testing_support::run_driver;
using testing_support::TempDir;

namespace {

Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// Records what reaches the crash-report service.
class Receiver {
  public:
    // The handler runs on the server's threads while the test reads, so both lists are written
    // under the mutex. An event and its header are added in one step and keep the same index.
    Receiver() {
        auto server = std::make_unique<httplib::Server>();
        server->Post("/api/1/store/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            events_.push_back(Json::parse(req.body));
            auth_.push_back(req.get_header_value("X-Sentry-Auth"));
            res.set_content("{}", "application/json");
        });
        running_ = std::make_unique<update_peers::Running>(std::move(server));
    }
    // The user part is the public key, which comes back in the auth header as sentry_key, and the
    // trailing 1 is the project in the path /api/1/store/.
    std::string dsn() const {
        return "http://publickey@127.0.0.1:" + std::to_string(running_->port()) + "/1";
    }
    // Returns a copy, so the test can look through it while the server goes on receiving.
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> auth() {
        std::lock_guard lock(mutex_);
        return auth_;
    }

  private:
    std::mutex mutex_;
    std::vector<Json> events_;
    std::vector<std::string> auth_;
    // Declared last and so destroyed first: the server has to be gone before the mutex and the
    // lists its handler uses.
    std::unique_ptr<update_peers::Running> running_;
};

class CrashReports : public ::testing::Test {
  protected:
    // One whole run of the program. Every run of a test gets the same data folder, which is how a
    // spooled crash or the marker reaches the next one, and a crash is asked for only when the
    // variable is set.
    testing_support::ProcessResult start(const std::vector<Json>& requests,
                                         std::string crash = "") {
        std::vector<std::string> env = {"SORREL_TEST_CRASH_REPORT_DSN=" + receiver.dsn()};
        if (!crash.empty()) env.push_back("SORREL_TEST_CRASH=" + crash);
        return run_driver({"--data-dir", data.string()}, requests, std::chrono::seconds(60), env);
    }
    // A folder that does not exist yet counts as empty: with the error code given, the iterator
    // starts at its end instead of throwing.
    std::size_t spooled() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "crash-reports", ec))
            n += e.is_regular_file();
        return n;
    }

    TempDir dir;
    // Only named here, not created, so that the program has to make the folder itself.
    fs::path data = dir / "app-data";
    Receiver receiver;
};

}  // namespace

TEST_F(CrashReports, ACrashIsSentAtTheNextStartAsOneFilteredEvent) {
    struct Case {
        std::string crash;
        int exit_status;
        std::string type, value;
    };
    // 128 plus the signal number is the usual exit status for a death by signal. An uncaught
    // exception ends in SIGABRT too, but is reported by its own type and text, with the home
    // folder in the path shortened to ~.
    const Case cases[] = {
        {"terminate:could not open /home/kim/문서/a.hwp", 128 + SIGABRT, "std::runtime_error",
         "could not open ~/문서/a.hwp"},
        {"segv", 128 + SIGSEGV, "SIGSEGV", "Segmentation fault"},
        {"abort", 128 + SIGABRT, "SIGABRT", "Aborted"},
    };
    // The receiver keeps the events of all cases, so this counts those already checked and is also
    // the index of the next.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        auto crashed = start({}, c.crash);
        EXPECT_EQ(crashed.exit_status, c.exit_status) << c.crash << crashed.err;
        EXPECT_EQ(spooled(), 1u) << c.crash;
        EXPECT_EQ(receiver.events().size(), seen) << "nothing is sent while crashing: " << c.crash;

        auto next = start({cmd("bug_report_config")});
        ASSERT_EQ(next.exit_status, 0) << next.err;
        // Read right after the run without waiting: the spooled report has to be sent before the
        // program exits.
        auto events = receiver.events();
        ASSERT_EQ(events.size(), seen + 1) << c.crash;
        const Json& event = events[seen++];
        EXPECT_EQ(event["dist"], "df317a627ad5");
        EXPECT_EQ(event["release"], "brindleword@1.4.0");
        EXPECT_EQ(event["environment"], "production");
        EXPECT_EQ(event["level"], "fatal");
        // These could tell who or which machine the report came from, so they must be absent and
        // not merely empty.
        for (const char* gone : {"server_name", "user", "request", "extra"})
            EXPECT_FALSE(event.contains(gone)) << gone;
        ASSERT_EQ(event["exception"]["values"].size(), 1u);
        EXPECT_EQ(event["exception"]["values"][0]["type"], c.type);
        EXPECT_EQ(event["exception"]["values"][0]["value"], c.value);
        EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
        EXPECT_NE(receiver.auth().back().find("sentry_key=publickey"), std::string::npos);
        EXPECT_EQ(spooled(), 0u);
    }
    // Sent once only.
    ASSERT_EQ(start({}).exit_status, 0);
    EXPECT_EQ(receiver.events().size(), seen);
}

TEST_F(CrashReports, WithTheMarkerNothingIsSent) {
    // The choice is made in one run and has to hold in later ones, so it is kept as a file in the
    // data folder.
    auto off = start({cmd("set_error_reports", {{"enabled", false}})});
    ASSERT_EQ(json_lines(off), (std::vector<Json>{Json{{"ok", nullptr}}}));
    EXPECT_TRUE(fs::exists(data / "error-reports-off"));

    EXPECT_EQ(start({}, "terminate:/home/kim/secret.hwp").exit_status, 128 + SIGABRT);
    auto next = start({cmd("bug_report_config")});
    auto lines = json_lines(next);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["ok"]["automatic"], false);
    EXPECT_TRUE(receiver.events().empty());
    EXPECT_EQ(spooled(), 0u);  // dropped by the filter, not kept for later

    // Turned on again, the choice holds at the next start too.
    start({cmd("set_error_reports", {{"enabled", true}})});
    EXPECT_FALSE(fs::exists(data / "error-reports-off"));
    EXPECT_EQ(json_lines(start({cmd("bug_report_config")}))[0]["ok"]["automatic"], true);
}

TEST_F(CrashReports, ConfigAnswersTheReportingIdentityInOrder) {
    // The shell reads the file itself and so takes off any quotes around the values. That gives
    // the expected name and version without a parser of the test's own.
    auto os = testing_support::run_process(
        "/bin/sh", {"-c", ". /etc/os-release && printf '%s\\n%s\\n' \"$NAME\" \"$VERSION_ID\""},
        "");
    ASSERT_EQ(os.lines.size(), 2u);
    auto lines = json_lines(start({cmd("bug_report_config")}));
    ASSERT_EQ(lines.size(), 1u);
    const Json& config = lines[0]["ok"];
    // Gathered in the order of the answer, which is not alphabetical, so the comparison also fails
    // if the keys get sorted.
    std::vector<std::string> keys;
    for (const auto& [key, _] : config.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"dsn", "release", "dist", "environment", "automatic",
                                              "osName", "osVersion"}));
    EXPECT_EQ(config["dsn"], receiver.dsn());
    EXPECT_EQ(config["release"], "brindleword@1.4.0");
    EXPECT_EQ(config["dist"], "df317a627ad5");
    EXPECT_EQ(config["environment"], "production");
    EXPECT_EQ(config["automatic"], true);
    EXPECT_EQ(config["osName"], os.lines[0]);
    EXPECT_EQ(config["osVersion"], os.lines[1]);
    // Starting the reporter made the data folder, private as always.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The reporter the program owns stops its sender when it goes, even while a
// send waits on a service that never answers: nothing of it outlives it.
TEST(CrashReporter, GoingAwayEndsASendTheServiceNeverAnswers) {
    std::mutex mutex;
    std::condition_variable answer;
    bool release = false;
    // Counted on a server thread and polled by the test, hence atomic.
    std::atomic<int> arrived{0};
    auto server = std::make_unique<httplib::Server>();
    server->Post("/api/1/store/", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        std::unique_lock lock(mutex);
        answer.wait(lock, [&] { return release; });
        res.set_content("{}", "application/json");
    });
    update_peers::Running running(std::move(server));
    // Whatever the test finds, the handler lets go before the server stops.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& answer;
        bool& release;
        // Runs on an early return of a failed assertion too. The flag is set under the mutex, so a
        // handler that has just checked it and is about to wait cannot miss the notification.
        ~Release() {
            {
                std::lock_guard lock(mutex);
                release = true;
            }
            answer.notify_all();
        }
    } release_at_end{mutex, answer, release};

    TempDir dir;
    auto reporter = std::make_unique<bug_report::Reporter>();
    reporter->start({"http://publickey@127.0.0.1:" + std::to_string(running.port()) + "/1",
                     "brindleword@1.4.0", dir / "app-data"});
    reporter->message(core::log::Level::error, "a failure the maker must hear about");
    // Waits at most 30 s, 3000 times 10 ms. The send has to be stuck in the handler first, or the
    // reporter would go away with nothing under way.
    for (int i = 0; i < 3000 && arrived == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(arrived, 1) << "the event never reached the service";

    // Destroyed on another thread so that this one can time it. The handler is still held at this
    // point, so being ready within 10 s means the send was broken off and not answered.
    auto gone = std::async(std::launch::async, [&] { reporter.reset(); });
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the reporter waited for the service to answer";
}
