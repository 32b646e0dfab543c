// The updater against a loopback HTTPS server, with keys and signatures made
// by Debian's minisign tool: manifest, progress, verification before
// unpacking, and an install folder that bad input never touches.
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update_peers.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::TempDir;
using testing_support::tree_snapshot;
using namespace std::chrono_literals;

namespace {

// Progress messages as the page would receive them.
class Progress final : public ipc::ChannelSink {
  public:
    // Called while a download runs, as a server handler may be waiting in wait_for() on another
    // thread. The lock is dropped before notifying, so the woken thread can take it at once.
    bool send(std::uint32_t, const Json& message) override {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(message.get<double>());
        }
        changed_.notify_all();
        return true;
    }
    // Returns a copy made under the lock, so a caller can compare it while more messages arrive.
    std::vector<double> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }
    // Waits (bounded, so a broken updater fails rather than hangs) for `n` messages.
    void wait_for(std::size_t n) {
        // Waits for at least `n` values, not exactly `n`. After 20 seconds it returns all the
        // same, and the server goes on sending; the comparison of values then fails the test.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return values_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> values_;
};

// The error text, or a note that the call succeeded (never error() of a value).
template <class T>
std::string error_of(const core::Result<T>& result) {
    return result ? std::string("<succeeded>") : result.error().message;
}

// A .tar.gz crafted with Python's tarfile, which writes names exactly as given.
std::string crafted_tar(const fs::path& dir, const std::string& entries_python) {
    // Each call overwrites the same file, which is fine because the bytes are read back before
    // returning. The script first adds the marker, the bin folder and the program, so a package
    // differs from a plain installation only by the entries passed in.
    fs::path out = dir / "crafted.tar.gz";
    std::string script =
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "def add(name, data=b'', kind=tarfile.REGTYPE, link='', mode=0o644):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = mode\n"
        "    i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "add('.sorrel-install')\n"
        "add('bin', kind=tarfile.DIRTYPE, mode=0o755)\n"
        "add('bin/sorrel', b'#!/bin/sh\\n', mode=0o755)\n" +
        entries_python + "\nt.close()\n";
    auto r = testing_support::run_process("/usr/bin/python3", {"-c", script, out.string()}, "");
    if (r.exit_status != 0) throw std::runtime_error("python3 tarfile: " + r.err);
    return testing_support::read_file(out);
}

// Each test gets an installation of 1.4.0 in `root`, an HTTPS server, and hooks that only record
// their calls. publish() sets what the server offers, and the package path it is given picks how
// the body is delivered: whole, in lockstep, chunked or stalled. The server answers on its own
// threads, so the manifest and the package are shared under `mutex`.
class Update : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::write_installation(root, "bin/sorrel", "#!/bin/sh\necho 1.4.0\n");

        auto server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
        server->Get("/brindleword/latest.json",
                    [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mutex);
                        res.status = manifest_status;
                        res.set_content(manifest, "application/json");
                    });
        server->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(package, "application/gzip");
        });
        // 300, 300, 300, 100 bytes; each chunk leaves only after the previous
        // one has been reported, so the client sees them one by one.
        server->Get("/lockstep", [this](const httplib::Request&, httplib::Response& res) {
            // The body is copied once per request, so its size and contents stay fixed while the
            // provider is called again and again.
            std::string body = current_package();
            res.set_content_provider(body.size(), "application/gzip",
                                     [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // offset / 300 is the number of chunks already sent, and
                                         // as many reports must have come in before the next one
                                         // leaves. At offset 600 it waits for two reports and
                                         // sends 300 bytes; at 900 it waits for three and sends
                                         // the last 100.
                                         std::size_t k = offset / 300;
                                         progress->wait_for(k);
                                         std::size_t n =
                                             std::min<std::size_t>(300, body.size() - offset);
                                         return sink.write(body.data() + offset, n);
                                     });
        });
        server->Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            std::string body = current_package();
            // A chunked answer carries no Content-Length, so the client cannot work out a
            // fraction. The provider is called until it reports done() at the end of the body.
            res.set_chunked_content_provider(
                "application/gzip", [body](size_t offset, httplib::DataSink& sink) {
                    if (offset < body.size())
                        sink.write(body.data() + offset,
                                   300 < body.size() - offset ? 300 : body.size() - offset);
                    else
                        sink.done();
                    return true;
                });
        });
        // Answers the headers, then sends nothing.
        server->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // The headers promise 1000 bytes that never come. The handler sleeps until TearDown
            // releases it, or 60 seconds at most, and returning false drops the connection.
            res.set_content_provider(1000, "application/gzip",
                                     [this](size_t, size_t, httplib::DataSink&) {
                                         std::unique_lock lock(mutex);
                                         released_cv.wait_for(lock, 60s, [&] { return released; });
                                         return false;
                                     });
        });
        running = std::make_unique<update_peers::Running>(std::move(server));
    }
    // The stalled handler must be released before the server is destroyed, because stopping the
    // server waits for its handlers. In the other order teardown could hang for up to a minute.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
        running.reset();
    }

    std::string current_package() {
        std::lock_guard lock(mutex);
        return package;
    }
    std::string url(const std::string& path) const { return running->origin("https") + path; }

    // Publishes `version` with its package at `path`, signed for `signed_for`.
    void publish(const std::string& version, const std::string& bytes,
                 const std::string& path = "/pkg",
                 std::optional<std::string> signed_for = std::nullopt) {
        // Signing runs an outside tool, so it is done before the lock is taken. The package and
        // the manifest are then replaced under one lock, so no request sees only one of them
        // changed.
        std::string signature =
            signer.sign(bytes, update_peers::comment_for(signed_for.value_or(version)));
        std::lock_guard lock(mutex);
        package = bytes;
        // The second platform has a signature that is no signature and a path the server does not
        // serve, so a test passes only if the updater picks the entry for linux-x86_64.
        manifest = Json{{"version", version},
                        {"notes", "고친 점"},
                        {"pub_date", "2024-05-01T00:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", url(path)}, {"signature", signature}}},
                          {"darwin-aarch64", {{"url", url("/mac")}, {"signature", "x"}}}}}}
                       .dump();
    }

    // The low-speed limit decides how long a silent download is put up with. The default of 30
    // seconds keeps ordinary tests clear of it, and the stall case passes a short one.
    updater::Settings settings(std::chrono::seconds low_speed = 30s) {
        updater::Settings s;
        s.endpoints = {url("/brindleword/latest.json")};
        s.pubkey = signer.public_key_base64();
        s.current_version = "1.4.0";
        s.executable = root / "bin/sorrel";
        s.ca_file = cert.cert;
        s.low_speed_time = low_speed;
        return s;
    }
    // The hooks only note their names, in order, so the exit hook returns and the test can go on
    // to look at the result.
    updater::Hooks hooks() {
        return {.delete_written_drafts = [this] { calls.push_back("drafts"); },
                .exit = [this](int code) { calls.push_back("exit:" + std::to_string(code)); },
                .hide_windows = [this] { calls.push_back("hide"); }};
    }
    // Built from the current `progress` on each call, so a test that replaces the sink must do so
    // before asking for a channel.
    ipc::Channel channel() { return ipc::Channel(1, progress); }

    // Publishes 1.5.0, a whole installation whose program is `program`, and
    // downloads it with `u`.
    void download_release(updater::Updater& u, const std::string& program) {
        // An ASSERT in a helper leaves only the helper, so callers wrap this in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        fs::path tree = dir / "new";
        testing_support::write_installation(tree, "bin/sorrel", program);
        publish("1.5.0", update_peers::tar_folder(tree));
        ASSERT_TRUE(u.check_update({}));
        ASSERT_TRUE(u.download_update(channel(), {}));
    }

    // The folder is declared first because the installation path, the certificate and the keys are
    // all initialized from it.
    TempDir dir;
    fs::path root = dir / "sorrel";
    update_peers::Certificate cert = update_peers::make_certificate(dir.path());
    update_peers::Signer signer{dir / "keys"};
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::vector<std::string> calls;

    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    int manifest_status = 200;
    std::string manifest;
    std::string package;
    std::unique_ptr<update_peers::Running> running;
};

}  // namespace

TEST_F(Update, CheckOffersOnlyNewerReleasesAndKeepsTheLastOffer) {
    updater::Updater u(settings(), hooks());
    // A run of 1000 letters is no archive, but that does not matter here: a download checks the
    // signature, and unpacking belongs to the install step.
    publish("1.5.0", std::string(1000, 'p'));
    EXPECT_EQ(u.check_update({}), (Json{{"version", "1.5.0"}, {"notes", "고친 점"}}));

    // A later check that finds nothing newer withdraws nothing.
    std::string offered_manifest;
    {
        std::lock_guard lock(mutex);
        offered_manifest = manifest;
        // This manifest names the running version and has its address and signature at the top
        // level, without a platforms object. It is read without error and answers null, as 1.4.0
        // is not newer than 1.4.0.
        manifest = Json{{"version", "1.4.0"}, {"url", url("/pkg")}, {"signature", "s"}}.dump();
    }
    EXPECT_EQ(u.check_update({}), Json(nullptr));
    // The download still uses the 1.5.0 offer from the first check, although the server's manifest
    // now names 1.4.0.
    EXPECT_TRUE(u.download_update(channel(), {}));
    EXPECT_EQ(progress->values(), std::vector<double>{1.0});
}

TEST_F(Update, ProgressIsSentOncePerWholePercentAndOnlyWithALength) {
    struct Case {
        const char* path;
        std::size_t size;
        std::vector<double> messages;
    };
    // In lockstep the 1000 bytes arrive as 300, 600, 900 and 1000, which gives the four fractions.
    // The chunked answer has no length and the empty package a length of zero, so neither has a
    // fraction to send, yet both downloads succeed.
    const Case cases[] = {
        {"/lockstep", 1000, {0.3, 0.6, 0.9, 1.0}},
        {"/chunked", 1000, {}},
        {"/pkg", 0, {}},
    };
    for (const auto& c : cases) {
        // A new sink for each case keeps earlier values out of the comparison and starts the
        // lockstep count again from zero.
        progress = std::make_shared<Progress>();
        updater::Updater u(settings(), hooks());
        publish("1.5.0", std::string(c.size, 'p'), c.path);
        ASSERT_TRUE(u.check_update({}));
        auto done = u.download_update(channel(), {});
        ASSERT_TRUE(done) << c.path << ": " << done.error().message;
        EXPECT_EQ(progress->values(), c.messages) << c.path;
        // The downloaded package is shared state of the updater with a mutex of its own, which
        // must be held while looking at it.
        std::lock_guard lock(u.pending().downloaded_mutex);
        ASSERT_TRUE(u.pending().downloaded);
        EXPECT_EQ(u.pending().downloaded->package.size(), c.size);
    }
}

// Each step depends on what the one before it stored: a download needs an offer, an install needs
// a package. Both explicit calls answer an error, while installing on quit does nothing at all,
// since quitting without an update is the normal case.
TEST_F(Update, DownloadAndInstallWithNothingBeforeThem) {
    updater::Updater u(settings(), hooks());
    EXPECT_EQ(error_of(u.download_update(channel(), {})), "확인한 업데이트가 없습니다");
    EXPECT_EQ(error_of(u.install_update()), "내려받은 업데이트가 없습니다");
    EXPECT_TRUE(progress->values().empty());
    u.install_on_quit();  // nothing downloaded: nothing happens
    EXPECT_TRUE(calls.empty());
}

TEST_F(Update, OneFlippedByteFailsVerification) {
    updater::Updater u(settings(), hooks());
    std::string good = std::string(999, 'p') + "q";
    publish("1.5.0", good);
    {
        // The byte is changed after publish() has signed the package, so the signature belongs to
        // the original. Position 500 holds 'p', 0x70, which becomes 0x71; the length stays the
        // same and only the signature can tell.
        std::lock_guard lock(mutex);
        package[500] ^= 0x01;
    }
    // The snapshot covers the whole temporary folder, not just the installation, so a rejected
    // package written anywhere in it would be noticed. It is taken after publish(), because
    // signing leaves files there too.
    auto before = tree_snapshot(dir.path());
    ASSERT_TRUE(u.check_update({}));
    EXPECT_EQ(error_of(u.download_update(channel(), {})),
              "the update package does not match its signature");
    // A package that fails verification is not kept, so install answers as if nothing had been
    // downloaded.
    EXPECT_EQ(error_of(u.install_update()), "내려받은 업데이트가 없습니다");
    EXPECT_EQ(tree_snapshot(dir.path()), before);
    EXPECT_TRUE(calls.empty());
}

// Each case spoils one thing and names the step that must refuse it: the manifest at the check,
// the signature and the transfer at the download, the archive entries at the install. A refusal at
// another step fails the test too, even with the program left untouched.
TEST_F(Update, BadInputAnswersClearlyAndLeavesTheProgramUntouched) {
    update_peers::Signer stranger(dir / "stranger");
    // Built with no extra entries, this archive is a complete installation, so the signature cases
    // can fail only because of the signature or the version it names.
    std::string good_tar = crafted_tar(dir.path(), "");
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string stage;  // the step that fails
        std::string text_starts;
    };
    auto set_manifest = [this](std::string text, int status = 200) {
        std::lock_guard lock(mutex);
        manifest = std::move(text);
        manifest_status = status;
    };
    const std::vector<Case> cases = {
        {"manifest not JSON", [&] { set_manifest("<html>busy</html>"); }, "check",
         "the release manifest is not valid JSON"},
        {"manifest missing", [&] { set_manifest("", 404); }, "check",
         "the update server answered HTTP 404 for the release manifest"},
        {"no entry for this platform",
         [&] {
             set_manifest(
                 Json{{"version", "1.5.0"},
                      {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}
                     .dump());
         },
         "check", "the release manifest has no package for the platform linux-x86_64"},
        {"signed by another key",
         [&] {
             publish("1.5.0", good_tar);
             // publish() takes and releases this mutex itself, so it is locked only afterwards;
             // std::mutex cannot be locked twice by one thread. The published manifest is then
             // parsed, given another signature and written back.
             std::lock_guard lock(mutex);
             auto m = Json::parse(manifest);
             m["platforms"]["linux-x86_64"]["signature"] =
                 stranger.sign(good_tar, update_peers::comment_for("1.5.0"));
             manifest = m.dump();
         },
         "download", "the update was signed with a different key"},
        {"signature not minisign",
         [&] {
             publish("1.5.0", good_tar);
             std::lock_guard lock(mutex);
             auto m = Json::parse(manifest);
             m["platforms"]["linux-x86_64"]["signature"] = "bm90IGEgc2lnbmF0dXJl";
             manifest = m.dump();
         },
         "download", "the update signature is not a minisign signature"},
        {"signed for another version", [&] { publish("1.5.0", good_tar, "/pkg", "1.5.1"); },
         "download",
         "the update signature was made for version 1.5.1, not for the offered version 1.5.0"},
        {"stalled server", [&] { publish("1.5.0", good_tar, "/stall"); }, "download",
         "could not download the update package: Operation too slow"},
        {"entry with ..",
         [&] { publish("1.5.0", crafted_tar(dir.path(), "add('../evil', b'x')")); }, "install",
         "the update package holds an unsafe entry \"../evil\""},
        {"absolute entry",
         [&] { publish("1.5.0", crafted_tar(dir.path(), "add('/tmp/evil', b'x')")); }, "install",
         "the update package holds an unsafe entry \"/tmp/evil\""},
        {"link leading out",
         [&] {
             publish(
                 "1.5.0",
                 crafted_tar(dir.path(), "add('bin/etc', kind=tarfile.SYMTYPE, link='../../etc')"));
         },
         "install", "the update package holds an unsafe entry \"bin/etc\""},
    };
    // Only the installation is compared here, since the cases write archives and signatures
    // elsewhere in the temporary folder.
    auto before = tree_snapshot(root);
    for (const auto& c : cases) {
        // publish() leaves the status alone, so without this reset the 404 from the
        // missing-manifest case would carry over to the cases after it.
        manifest_status = 200;
        c.arrange();
        // A fresh updater has no offer or package from the case before. Two seconds of silence are
        // enough to end the stalled download.
        updater::Updater u(settings(2s), hooks());
        std::string failed_at, text;
        // The steps run in order and stop at the first failure, which records its name and text.
        // If all three succeed, `failed_at` stays empty and matches no stage.
        if (auto found = u.check_update({}); !found) {
            failed_at = "check", text = found.error().message;
        } else if (auto got = u.download_update(channel(), {}); !got) {
            failed_at = "download", text = got.error().message;
        } else if (auto done = u.install_update(); !done) {
            failed_at = "install", text = done.error().message;
        }
        EXPECT_EQ(failed_at, c.stage) << c.label << ": " << text;
        EXPECT_TRUE(text.starts_with(c.text_starts)) << c.label << ": " << text;
        EXPECT_EQ(tree_snapshot(root), before) << c.label;
        EXPECT_TRUE(calls.empty()) << c.label;
    }
}

TEST_F(Update, AFailedInstallKeepsThePackageForTheNextTry) {
    updater::Updater u(settings(), hooks());
    ASSERT_NO_FATAL_FAILURE(download_release(u, "#!/bin/sh\necho 1.5.0\n"));

    // Moving the marker aside makes the installation look like one that is not per user, so the
    // install fails after a good download.
    fs::rename(root / ".sorrel-install", dir / "marker-aside");
    auto failed = u.install_update();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        error_of(failed).starts_with("this copy of the program was not installed per user"));
    EXPECT_TRUE(calls.empty());  // drafts stay and nothing exits
    EXPECT_FALSE(u.relaunch_target());

    // The same package installs without a new download.
    fs::rename(dir / "marker-aside", root / ".sorrel-install");
    {
        // Emptying the package on the server makes sure that the second install uses the bytes
        // kept in memory; a new download would get an empty body that does not match the
        // signature.
        std::lock_guard lock(mutex);
        package.clear();
    }
    ASSERT_TRUE(u.install_update());
    EXPECT_EQ(testing_support::read_file(root / "bin/sorrel"), "#!/bin/sh\necho 1.5.0\n");
    // Drafts are deleted before the exit, as nothing after it would run in the real program, and
    // neither happens until the install has succeeded.
    EXPECT_EQ(calls, (std::vector<std::string>{"drafts", "exit:0"}));
    ASSERT_TRUE(u.relaunch_target());
    // The two paths are compared as files, not as text, so another spelling of the same path
    // passes.
    EXPECT_TRUE(fs::equivalent(*u.relaunch_target(), root / "bin/sorrel"));
    // A successful install uses up the package, so a second one finds nothing to do.
    EXPECT_EQ(error_of(u.install_update()), "내려받은 업데이트가 없습니다");
}

// Installing on quit replaces the program as install_update() does, but the only hook it calls is
// the one that hides the windows. It does not delete drafts or call exit, and it sets no relaunch
// target, so the new version waits for the user's next start.
TEST_F(Update, QuittingInstallsTheDownloadedPackageWithoutRelaunch) {
    updater::Updater u(settings(), hooks());
    ASSERT_NO_FATAL_FAILURE(download_release(u, "new"));
    // The free function takes a pointer to the updater, unlike the member function of the same
    // name used in the test with nothing downloaded.
    updater::install_on_quit(&u);
    EXPECT_EQ(testing_support::read_file(root / "bin/sorrel"), "new");
    EXPECT_EQ(calls, std::vector<std::string>{"hide"});
    EXPECT_FALSE(u.relaunch_target());
}
