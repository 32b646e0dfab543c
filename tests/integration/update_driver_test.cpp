// The update road through the real program (the headless driver), from an
// install folder of its own: check, download with progress, install, and the
// next start running the new version; and an install that fails while quitting.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update_peers.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// SetUp starts two servers before a test launches the program: an HTTPS one for the manifest and
// the package, and a plain HTTP one that collects crash reports. The program learns of both
// through env(), so start() works only once SetUp has run.
class UpdateDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        // The new version: its program only records that it was started.
        fs::path tree = dir / "new";
        // The script writes its version and the path it was started by to the file named in
        // RELAUNCH_MARK, which env() passes down. A test can then tell both that the new program
        // ran and from where.
        testing_support::write_installation(tree, "bin/sorrel-invoke",
                                            "#!/bin/sh\necho \"1.5.0 $0\" > \"$RELAUNCH_MARK\"\n");
        package = update_peers::tar_folder(tree);
        std::string signature = signer.sign(package, update_peers::comment_for("1.5.0"));

        auto server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
        // The signature is a local of SetUp and is captured by value, since the handler outlives
        // it. The package address is built on each request because the port is known only after
        // `running` is assigned below.
        server->Get("/brindleword/latest.json", [this, signature](const httplib::Request&,
                                                                  httplib::Response& res) {
            res.set_content(
                Json{{"version", "1.5.0"},
                     {"notes", "고친 점"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", running->origin("https") + "/pkg"}, {"signature", signature}}}}}}
                    .dump(),
                "application/json");
        });
        server->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package, "application/gzip");
        });
        running = std::make_unique<update_peers::Running>(std::move(server));

        auto receiver_server = std::make_unique<httplib::Server>();
        receiver_server->Post("/api/1/store/",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  // Handlers run on the server's threads, so `reports` is touched
                                  // only under the mutex.
                                  std::lock_guard lock(mutex);
                                  reports.push_back(Json::parse(req.body));
                                  res.set_content("{}", "application/json");
                              });
        receiver = std::make_unique<update_peers::Running>(std::move(receiver_server));
    }

    std::vector<std::string> env() const {
        return {"SORREL_TEST_UPDATE_HOST=" + running->origin("https"),
                "SORREL_TEST_UPDATE_PUBKEY=" + signer.public_key_base64(),
                "SORREL_TEST_CA_FILE=" + cert.cert.string(),
                "SORREL_TEST_CRASH_REPORT_DSN=http://key@127.0.0.1:" +
                    std::to_string(receiver->port()) + "/1",
                "RELAUNCH_MARK=" + (dir / "relaunched").string()};
    }
    update_peers::Conversation start(const fs::path& program) const {
        return update_peers::Conversation(program, {"--data-dir", (dir / "data").string()}, env());
    }

    // The folder comes first because the certificate and the signer are initialized with paths
    // inside it.
    TempDir dir;
    update_peers::Certificate cert = update_peers::make_certificate(dir.path());
    update_peers::Signer signer{dir / "keys"};
    std::string package;
    std::unique_ptr<update_peers::Running> running;
    std::unique_ptr<update_peers::Running> receiver;
    std::mutex mutex;
    std::vector<Json> reports;
};

}  // namespace

TEST_F(UpdateDriver, AnInstalledUpdateRunsAtTheNextStart) {
    // A per-user installation of the current program.
    fs::path install = dir / "install";
    fs::create_directories(install / "bin");
    // The empty marker file makes the folder count as a per-user installation; without it the
    // install step is refused.
    testing_support::write_file(install / ".sorrel-install", "");
    // The program is copied because the update replaces the file it runs from, and the build's own
    // program must stay as it is.
    fs::copy_file(testing_support::bin_dir() / "sorrel-invoke", install / "bin/sorrel-invoke");

    auto program = start(install / "bin/sorrel-invoke");
    // call() returns every line up to the answer, so comparing with a list of one also proves that
    // nothing else was printed.
    EXPECT_EQ(program.call(cmd("check_update")),
              std::vector<Json>{(Json{{"ok", {{"version", "1.5.0"}, {"notes", "고친 점"}}}})});
    // Progress arrives as lines of their own ahead of the answer, each naming the channel given
    // here. At least two lines are needed: one fraction and the final ok.
    auto download = program.call(cmd("download_update", {{"progress", "__CHANNEL__:7"}}));
    ASSERT_GE(download.size(), 2u);
    EXPECT_EQ(download.back(), (Json{{"ok", nullptr}}));
    // Whatever the chunking, the fractions grow and the last one is whole.
    std::vector<double> fractions;
    // The bound i + 1 leaves out the last line, which is the answer and has no channel. With four
    // lines, 0 to 2 are read as progress.
    for (std::size_t i = 0; i + 1 < download.size(); ++i) {
        ASSERT_EQ(download[i]["channel"], "__CHANNEL__:7") << download[i];
        fractions.push_back(download[i]["message"].get<double>());
    }
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(program.call(cmd("install_update")), std::vector<Json>{(Json{{"ok", nullptr}})});
    // Closing the input ends the program, and the relaunch comes with that exit, so the mark is
    // looked for only after this.
    EXPECT_EQ(program.finish(), 0) << program.stderr_text();

    // The install folder now holds the new version, which was started on exit.
    fs::path mark = dir / "relaunched";
    // The new program is no child of this test, so there is no process to wait for, only its file.
    // 300 rounds of 100 ms give it up to 30 seconds.
    for (int i = 0; i < 300 && !fs::exists(mark); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(mark)) << "the new version was not started";
    // The path in the mark shows that the program started was the one in the install folder, not
    // the copy in dir / "new".
    EXPECT_EQ(testing_support::read_file(mark),
              "1.5.0 " + (install / "bin/sorrel-invoke").string() + "\n");
    // The first nine characters are enough to tell the new script from the binary copied in
    // earlier.
    EXPECT_EQ(testing_support::read_file(install / "bin/sorrel-invoke").substr(0, 9), "#!/bin/sh");
}

// Here install_update is not called: the downloaded package is left for quit_app to install. The
// command still answers ok, the exit status is still 0, and the failure shows only in the report
// sent to the receiver.
TEST_F(UpdateDriver, AnInstallThatFailsWhileQuittingIsReported) {
    // The build's own program is no per-user installation, so installing fails.
    auto program = start(testing_support::bin_dir() / "sorrel-invoke");
    ASSERT_TRUE(program.call(cmd("check_update")).back().contains("ok"));
    ASSERT_EQ(program.call(cmd("download_update", {{"progress", "__CHANNEL__:1"}})).back(),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(program.call(cmd("quit_app")), std::vector<Json>{(Json{{"ok", nullptr}})});
    EXPECT_EQ(program.finish(), 0) << program.stderr_text();
    std::lock_guard lock(mutex);
    // The count is checked without waiting because finish() has already seen the program exit, so
    // the report must have been delivered before that.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["level"], "error");
    // Only the start of the message is compared: the Korean sentence for a failed install on quit,
    // followed by the updater's own reason.
    EXPECT_TRUE(reports[0]["message"].get<std::string>().starts_with(
        "종료하며 업데이트를 설치하지 못했습니다: this copy of the program was not installed per "
        "user"))
        << reports[0]["message"];
    EXPECT_EQ(reports[0]["dist"], "df317a627ad5");
    // A failed install must not start the new version either.
    EXPECT_FALSE(fs::exists(dir / "relaunched"));
}
