// The Copilot runtime install against a release host on loopback HTTPS:
// progress steps, the digest check before unpacking, the two entries taken
// from the archive, placing, clean-up of older versions and staging folders,
// one install at a time, and the update target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "account/failure.hpp"
#include "connections/copilot/install.hpp"
#include "copilot_peers.hpp"
#include "core/crypto.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace copilot = connections::copilot;
using copilot_peers::ReleaseHost;
using Step = copilot::RuntimeStep;
using Kind = Step::Kind;

// Pinned by serve() as the release version, so it is also the name of the folder an install places
// under runtime().
constexpr const char* kVersion = "1.0.118-2";

// Collects the steps an install reports, each with the time it arrived. Reports can come from
// another thread while a test polls steps(), so both lists sit behind one mutex and are handed out
// as copies.
class Steps {
  public:
    // The returned callback holds a pointer to this object, so a Steps must outlive the install it
    // is given to.
    copilot::Report report() {
        return [this](const Step& step) {
            std::lock_guard lock(mutex_);
            steps_.push_back(step);
            times_.push_back(std::chrono::steady_clock::now());
        };
    }
    std::vector<Step> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    // Entry i belongs to entry i of steps(), because both are appended under one lock.
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

  private:
    std::mutex mutex_;
    std::vector<Step> steps_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

class CopilotInstall : public ::testing::Test {
  protected:
    // The body runs after the members below are built, so serve() can already use the host, the
    // store and the pools. A test therefore starts with a complete archive, its true digest and a
    // ready module.
    CopilotInstall() : host(dir / "tls") { serve(copilot_peers::runtime_tgz()); }

    // Serves `archive` and pins its digest (or `digest`).
    void serve(std::string archive, ReleaseHost::Mode mode = ReleaseHost::Mode::whole,
               std::optional<std::string> digest = std::nullopt) {
        // The module takes its settings at construction, so a change of release needs a new
        // module. The data folder and the store stay the same, which is why an id from add() still
        // works after another serve().
        settings.copilot_runtime_version = kVersion;
        settings.copilot_runtime_platform = "linux-x64";
        settings.copilot_runtime_url = host.url();
        settings.copilot_runtime_sha256 = digest.value_or(core::sha256_hex(archive));
        settings.test_ca_file = host.ca_file();
        // The digest and the size are taken before the archive is moved into the host.
        size = archive.size();
        host.serve(std::move(archive), mode);
        // The old module goes before the new one is built on the same data folder. No install may
        // still be running on it at this point.
        module.reset();
        module =
            std::make_unique<connections::Module>(dir / "data", fs::path(), store, tasks, settings);
    }
    std::string add(connections::Kind kind, const std::string& name) {
        auto saved = connections::save(*module, {"", kind, name, "", nullptr}, "secret");
        EXPECT_TRUE(saved) << saved.error().message;
        return saved->id;
    }
    // Runs on the calling thread, outside only_latest, with an empty stop token that can never ask
    // for a stop. Tests of cancelling call update_runtime through only_latest instead.
    core::Status install(const std::string& id, Steps& steps) {
        return copilot::update_runtime(*module, id, steps.report(), blocking, {});
    }
    fs::path runtime() const { return dir / "data" / "copilot-runtime"; }
    // Sorted, because a directory is listed in no fixed order. With the error code a missing
    // runtime folder gives an empty list instead of an exception, so "empty" covers both no folder
    // and nothing in it.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime(), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed in reverse order: the module goes before the pools and the store it
    // was given, and the temporary folder goes last.
    testing_support::TempDir dir;
    ReleaseHost host;
    connections::Settings settings;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    // Two separate pools: the module and only_latest work with `tasks`, while update_runtime gets
    // `blocking` as an argument.
    core::TaskPool tasks{{"install-test", 16}};
    core::TaskPool blocking{{"install-blocking", 4}};
    std::unique_ptr<connections::Module> module;
    // Bytes of the archive served last, which the download counts are compared with.
    std::size_t size = 0;
};

// With a known length the total is present from the first report: 0 of size, then size of size,
// then the install step. Nothing lies between, as the whole body arrives in one piece.
TEST_F(CopilotInstall, AnAnswerWithItsLengthInOnePieceGivesThreeStepsAndTheTwoFiles) {
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    Steps steps;
    auto done = install(id, steps);
    ASSERT_TRUE(done) << done.error().message;
    std::vector<Step> expected{
        {Kind::download, 0, size}, {Kind::download, size, size}, {Kind::install}};
    EXPECT_EQ(steps.steps(), expected);
    EXPECT_EQ(steps.steps()[0].to_json().dump(),
              R"({"kind":"download","received":0,"total":)" + std::to_string(size) + "}");
    // The install step carries no counts, so its JSON leaves out both "received" and "total".
    EXPECT_EQ(steps.steps()[2].to_json().dump(), R"({"kind":"install"})");

    fs::path version = runtime() / kVersion;
    auto program = copilot::installed_program(*module, runtime());
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, version / "copilot-runtime");
    EXPECT_TRUE(fs::perms::owner_exec ==
                (fs::status(*program).permissions() & fs::perms::owner_exec));
    // Only the two files and their digest list; the rest of the archive stays out.
    std::vector<std::string> files;
    // Lists the folder itself rather than asking for known names, so a stray file such as the
    // archive's README.md would show up.
    for (const auto& e : fs::directory_iterator(version))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"SHA256SUMS", "copilot-runtime", "runtime.node"}));
    EXPECT_TRUE(copilot::check_manifest(*program));
    // One entry means that the staging folder is gone too once the version is in place.
    EXPECT_EQ(names(), std::vector<std::string>{kVersion});
}

TEST_F(CopilotInstall, AnAnswerWithoutALengthIsReportedAtMostEvery80Ms) {
    // Six pieces 60 ms apart take about 300 ms. Pieces come faster than the 80 ms limit allows
    // reports, so some must be merged, yet the download lasts long enough for a report in between.
    host.set_slow(6, std::chrono::milliseconds(60));
    serve(copilot_peers::runtime_tgz() + std::string(), ReleaseHost::Mode::slow);
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    Steps steps;
    ASSERT_TRUE(install(id, steps));
    auto got = steps.steps();
    auto times = steps.times();
    // The least that proves the point: the first count, one in between, the final count and the
    // install step.
    ASSERT_GE(got.size(), 4u);
    // A total of 0 stands for a length the host did not announce; it stays 0 even in the final
    // count.
    EXPECT_EQ(got.front(), (Step{Kind::download, 0, 0}));
    EXPECT_EQ(got[got.size() - 2], (Step{Kind::download, size, 0}));
    EXPECT_EQ(got.back(), Step{Kind::install});
    // Between the first and the final count, each report is 80 ms or more
    // after the one before it, and the count only grows.
    for (std::size_t i = 1; i + 2 < got.size(); ++i) {
        EXPECT_EQ(got[i].total, 0u);
        EXPECT_GT(got[i].received, got[i - 1].received);
        EXPECT_GE(times[i] - times[i - 1], copilot::kStepInterval);
    }
}

// One download or archive that must be refused, with the failure expected. `reached_install` tells
// whether the install step was the last one reported: it is false when the download itself fails
// and true when the digest or the archive is at fault, since that step comes before the digest
// check.
struct Refusal {
    std::string name;
    std::string archive;
    ReleaseHost::Mode mode;
    bool wrong_digest;
    std::uint16_t status;
    std::string message;  // the whole text, or its beginning when it ends in ": "
    bool reached_install;
};

// The path of a file in the platform folder that serve() pins, "linux-x64".
std::string inner(const std::string& name) {
    return "package/prebuilds/linux-x64/" + name;
}

// Failures of the download and a wrong digest give 502; an archive that cannot be used gives 500.
// The rows with a misplaced program keep runtime.node where it belongs, so the program's place
// alone causes the refusal.
std::vector<Refusal> refusals() {
    using copilot_peers::Entry;
    using copilot_peers::make_tgz;
    const std::string script = "#!/bin/sh\n";
    const std::string unpack = "Copilot 실행 파일을 풀지 못했습니다: ";
    return {
        {"wrong digest", copilot_peers::runtime_tgz(), ReleaseHost::Mode::whole, true, 502,
         std::string(copilot::kMismatchText), true},
        {"cut off", copilot_peers::runtime_tgz(), ReleaseHost::Mode::cut_off, false, 502,
         "Copilot 실행 파일을 받다가 끊겼습니다: ", false},
        {"not found", copilot_peers::runtime_tgz(), ReleaseHost::Mode::not_found, false, 502,
         "Copilot 실행 파일을 받지 못했습니다: HTTP status client error (404 Not Found)", false},
        {"over size", copilot_peers::runtime_tgz(), ReleaseHost::Mode::oversize, false, 502,
         "Copilot 실행 파일을 받지 못했습니다: ", false},
        {"no runtime.node", make_tgz({{inner("copilot-runtime"), script, 0755}}),
         ReleaseHost::Mode::whole, false, 500, unpack + "runtime files missing", true},
        {"program one folder deeper",
         make_tgz({{inner("bin/copilot-runtime"), script, 0755}, {inner("runtime.node"), "n"}}),
         ReleaseHost::Mode::whole, false, 500, unpack + "runtime files missing", true},
        {"program outside the platform folder",
         make_tgz({{"package/copilot-runtime", script, 0755}, {inner("runtime.node"), "n"}}),
         ReleaseHost::Mode::whole, false, 500, unpack + "runtime files missing", true},
        {"program is a link",
         make_tgz({{inner("copilot-runtime"), "", 0777, "/bin/sh"}, {inner("runtime.node"), "n"}}),
         ReleaseHost::Mode::whole, false, 500,
         unpack + "the entry copilot-runtime is not a regular file", true},
        {"program is setuid",
         make_tgz({{inner("copilot-runtime"), script, 04755}, {inner("runtime.node"), "n"}}),
         ReleaseHost::Mode::whole, false, 500,
         unpack + "the entry copilot-runtime carries a setuid or setgid bit", true},
        {"not an archive", "plain text, not gzip", ReleaseHost::Mode::whole, false, 500, unpack,
         true},
    };
}

// The cases share one data folder and one connection, so a folder left by one case would also show
// in the next.
TEST_F(CopilotInstall, RefusedDownloadsAndArchivesLeaveNoFolderBehind) {
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.name);
        // The replacement digest has the 64 characters of a SHA-256 in hex, so it passes as a
        // setting and fails only when compared with the downloaded bytes.
        serve(r.archive, r.mode,
              r.wrong_digest ? std::optional(std::string(64, '0')) : std::nullopt);
        Steps steps;
        auto done = install(id, steps);
        ASSERT_FALSE(done);
        EXPECT_EQ(account::Failure::of(done.error()).status, r.status);
        // An expected text that ends in ": " is followed by a detail from a lower layer, so only
        // its beginning is compared.
        if (r.message.ends_with(": "))
            EXPECT_TRUE(done.error().message.starts_with(r.message)) << done.error().message;
        else
            EXPECT_EQ(done.error().message, r.message);
        // Compares two truth values, so a case also fails when the install step appears although
        // the download should have stopped earlier.
        EXPECT_EQ(!steps.steps().empty() && steps.steps().back().kind == Kind::install,
                  r.reached_install);
        EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
    }
}

// Settings that name no usable release give 412, and a URL without TLS gives 502. Neither reports
// a step nor reaches the host.
TEST_F(CopilotInstall, UnusableReleaseSettingsDownloadNothing) {
    struct Case {
        std::string name;
        std::function<void(connections::Settings&)> change;
        std::uint16_t status;
        std::string message;  // its beginning
    };
    const Case cases[] = {
        {"no digest", [](auto& s) { s.copilot_runtime_sha256.clear(); }, 412,
         std::string(copilot::kNoReleaseText)},
        {"a digest in capitals",
         [](auto& s) {
             // Digits stay as they are and a to f become capitals: the same digest value, but
             // refused because the setting must be in lower case.
             for (char& c : s.copilot_runtime_sha256) c = static_cast<char>(std::toupper(c));
         },
         412, std::string(copilot::kNoReleaseText)},
        {"no version", [](auto& s) { s.copilot_runtime_version.clear(); }, 412,
         std::string(copilot::kNoReleaseText)},
        {"a version that is a path", [](auto& s) { s.copilot_runtime_version = "../1"; }, 412,
         std::string(copilot::kNoReleaseText)},
        {"plain http",
         [](auto& s) {
             // Replaces the five characters "https" and keeps the rest, so host, port and path
             // still point at the running server.
             s.copilot_runtime_url.replace(0, std::string_view("https").size(), "http");
         },
         502, "Copilot 실행 파일을 받지 못했습니다: "},
    };
    // Each case changes a fresh copy, so one case's change does not leak into the next.
    const connections::Settings pinned = settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connections::Settings changed = pinned;
        c.change(changed);
        // Built directly, because serve() would put the good settings back.
        module =
            std::make_unique<connections::Module>(dir / "data", fs::path(), store, tasks, changed);
        auto id = add(connections::Kind::copilot, "GitHub Copilot");
        Steps steps;
        auto done = install(id, steps);
        ASSERT_FALSE(done);
        EXPECT_EQ(account::Failure::of(done.error()).status, c.status);
        EXPECT_TRUE(done.error().message.starts_with(c.message)) << done.error().message;
        EXPECT_TRUE(steps.steps().empty());
    }
    // Checked once after the loop: the count covers the cases together.
    EXPECT_EQ(host.requests(), 0);
    EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
}

// The last two calls run while the runtime is installed. If the shortcut for an installed runtime
// came before the connection checks, they would succeed instead of giving 404 and 400.
TEST_F(CopilotInstall, AnInstalledRuntimeAnswersAtOnceAfterTheConnectionChecks) {
    auto copilot_id = add(connections::Kind::copilot, "GitHub Copilot");
    auto openai_id = add(connections::Kind::openai, "OpenAI");
    Steps first;
    ASSERT_TRUE(install(copilot_id, first));
    ASSERT_EQ(host.requests(), 1);

    Steps again;
    EXPECT_TRUE(install(copilot_id, again));
    // No step and no further request: the answer comes from what is on disk.
    EXPECT_TRUE(again.steps().empty());
    EXPECT_EQ(host.requests(), 1);

    // An id that was never saved.
    auto unknown = install("0123456789abcdef", again);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(account::Failure::of(unknown.error()).status, 404);
    auto other = install(openai_id, again);
    ASSERT_FALSE(other);
    EXPECT_EQ(account::Failure::of(other.error()).status, 400);
    EXPECT_EQ(other.error().message, copilot::kNotCopilotText);
    EXPECT_EQ(host.requests(), 1);
}

TEST_F(CopilotInstall, ANewerCallCancelsTheOneBeforeAndCleansUpAfterItself) {
    // Seeds what the clean-up has to tell apart: two older versions that must go, and an unrelated
    // folder and a fresh staging folder that must stay.
    fs::create_directories(runtime() / "1.0.100-1");
    fs::create_directories(runtime() / "0-old");
    fs::create_directories(runtime() / "notes");
    fs::create_directories(runtime() / ".tmpYoung1");
    // Slow enough that the second call starts while the first downloads,
    // even on a busy machine.
    host.set_slow(20, std::chrono::milliseconds(100));
    serve(copilot_peers::runtime_tgz(), ReleaseHost::Mode::slow);
    auto id = add(connections::Kind::copilot, "GitHub Copilot");

    // Starts one install on its own thread under the shared RUNTIME_UPDATE slot. The thread keeps
    // a reference to `steps`, so the Steps object must live until the future is done.
    auto call = [&](Steps& steps) {
        return std::async(std::launch::async, [&] {
            return connections::only_latest(copilot::RUNTIME_UPDATE, tasks,
                                            [&](std::stop_token stop) {
                                                return copilot::update_runtime(
                                                    *module, id, steps.report(), blocking, stop);
                                            },
                                            {});
        });
    };
    Steps first_steps, second_steps;
    auto first = call(first_steps);
    while (first_steps.steps().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first call has reported a step by now, so it is truly under way when the second one
    // takes its place.
    auto second = call(second_steps);
    auto first_done = first.get();
    ASSERT_FALSE(first_done);
    // 499 is the status of a canceled call; the newer call is not affected and completes.
    EXPECT_EQ(account::Failure::of(first_done.error()).status, 499);
    EXPECT_EQ(first_done.error().message, "canceled");
    auto second_done = second.get();
    ASSERT_TRUE(second_done) << second_done.error().message;

    // In sorted order "." comes before digits and digits before letters. "0-old" and "1.0.100-1"
    // are gone.
    EXPECT_EQ(names(), (std::vector<std::string>{".tmpYoung1", kVersion, "notes"}));
    EXPECT_TRUE(fs::exists(runtime() / kVersion / "SHA256SUMS"));
}

TEST_F(CopilotInstall, TheCancelCommandStopsAnInstallWhileItDownloads) {
    // 50 pieces take about 4.9 seconds, which leaves ample time to cancel after the first step.
    host.set_slow(50, std::chrono::milliseconds(100));
    serve(copilot_peers::runtime_tgz(), ReleaseHost::Mode::slow);
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    Steps steps;
    auto call = std::async(std::launch::async, [&] {
        return connections::only_latest(copilot::RUNTIME_UPDATE, tasks,
                                        [&](std::stop_token stop) {
                                            return copilot::update_runtime(
                                                *module, id, steps.report(), blocking, stop);
                                        },
                                        {});
    });
    while (steps.steps().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    connections::cancel_latest(copilot::RUNTIME_UPDATE);
    // Waiting here also makes sure that nothing uses the module when serve() replaces it below.
    auto done = call.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(account::Failure::of(done.error()).status, 499);
    EXPECT_TRUE(names().empty());
    // The lock went with the stopped install: the next one runs.
    serve(copilot_peers::runtime_tgz());
    Steps next;
    EXPECT_TRUE(install(id, next));
}

// The caller gets its 499 while the unpacking may still be running. The lock has to stay with that
// work, or a next install could start beside a half-written folder.
TEST_F(CopilotInstall, AnInstallStoppedWhileUnpackingKeepsTheLockUntilItsFolderIsGone) {
    // Large enough that the check and the unpacking outlast the stop.
    std::string big(32 << 20, '\0');
    // Fills the program with xorshift output, because zeros would shrink to almost nothing under
    // gzip and be checked at once. The start value must not be zero, or each later value would be
    // zero as well.
    std::uint64_t x = 88172645463325252ull;
    // Writes 8 bytes per round; 32 MiB is a multiple of 8, so no tail is left unfilled.
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(big.data() + i, &x, 8);
    }
    serve(copilot_peers::make_tgz(
        {{inner("copilot-runtime"), big, 0755}, {inner("runtime.node"), "n"}}));
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    // The install step stops the call before the step is waited for.
    copilot::Report stop_at_install = [](const Step& step) {
        // Cancels from inside the report, so the stop arrives at a fixed point of the install and
        // not after a guessed delay.
        if (step.kind == Kind::install) connections::cancel_latest(copilot::RUNTIME_UPDATE);
    };
    auto stopped = connections::only_latest(copilot::RUNTIME_UPDATE, tasks,
                                            [&](std::stop_token stop) {
                                                return copilot::update_runtime(
                                                    *module, id, stop_at_install, blocking, stop);
                                            },
                                            {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(account::Failure::of(stopped.error()).status, 499);
    // A token that is already stopped turns lock() into a single attempt: it gives up instead of
    // waiting for the holder.
    std::stop_source now;
    now.request_stop();
    EXPECT_FALSE(copilot::INSTALL.lock(now.get_token())) << "the unpacking still holds the lock";
    // Once the lock can be had, the folder must already be gone, so the check below needs no
    // waiting of its own.
    while (!copilot::INSTALL.lock(now.get_token()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
}

// The limit is exclusive: 3600 seconds stay and 3601 go. "notes" is 25 hours old but has no ".tmp"
// name, and a time in the future counts as young.
TEST_F(CopilotInstall, StagingFoldersGoOnlyWhenMoreThanAnHourOld) {
    auto now = fs::file_time_type::clock::now();
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool stays;
    };
    const Case cases[] = {{".tmpExact1", std::chrono::seconds(3600), true},
                          {".tmpStale1", std::chrono::seconds(3601), false},
                          {".tmpYoung1", std::chrono::seconds(600), true},
                          {"notes", std::chrono::seconds(90000), true},
                          {".tmpFuture", -std::chrono::seconds(60), true}};
    for (const Case& c : cases) {
        // The subfolder makes the staging folder non-empty, so removing it has to be recursive.
        fs::create_directories(runtime() / c.name / "inner");
        // Set after the subfolder is made, since creating an entry updates the time of its parent.
        // The sweep gets the same `now`, so the ages are exact to the second.
        fs::last_write_time(runtime() / c.name, now - c.age);
    }
    copilot::sweep_staging(runtime(), now);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(runtime() / c.name), c.stays) << c.name;
}

// The result has two layers: the outer one tells whether the question could be answered, the inner
// one holds an id or is empty when there is nothing to offer.
TEST_F(CopilotInstall, TheUpdateTargetIsTheFirstCopilotConnectionWhileNothingIsInstalled) {
    auto none = copilot::update_target(*module);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(runtime()));  // asking never makes the folder

    // Saved before the Copilot connections, to show that other kinds are passed over and not just
    // that the first connection is taken.
    add(connections::Kind::openai, "OpenAI");
    auto first = add(connections::Kind::copilot, "Copilot A");
    add(connections::Kind::copilot, "Copilot B");
    auto target = copilot::update_target(*module);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, first);

    Steps steps;
    ASSERT_TRUE(install(first, steps));
    auto installed = copilot::update_target(*module);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(*installed);
}

TEST_F(CopilotInstall, ADamagedRuntimeIsOfferedAndInstalledAgain) {
    // Flips one bit and keeps the length, so the change shows only in the content: "n" (0x6E)
    // becomes "N" (0x4E). The seek returns to the start, and a file stream also needs one between
    // reading and writing.
    auto flip_first_byte = [](const fs::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        f.read(&c, 1);
        f.seekp(0);
        f.put(static_cast<char>(c ^ 0x20));
    };
    // One way to damage the placed version folder. `apply` gets that folder, which must exist by
    // then.
    struct Damage {
        std::string name;
        std::function<void(const fs::path& version)> apply;
        // Placed by someone else while this install unpacks, rather than
        // there before it starts.
        bool while_unpacking = false;
    };
    const Damage damages[] = {
        {"one byte of runtime.node changed",
         [&](const fs::path& v) { flip_first_byte(v / "runtime.node"); }},
        {"one byte of the program changed",
         [&](const fs::path& v) { flip_first_byte(v / "copilot-runtime"); }},
        {"SHA256SUMS missing", [](const fs::path& v) { fs::remove(v / "SHA256SUMS"); }},
        {"SHA256SUMS missing, placed while unpacking",
         [](const fs::path& v) { fs::remove(v / "SHA256SUMS"); }, true},
    };
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    Steps first;
    ASSERT_TRUE(install(id, first));
    const fs::path version = runtime() / kVersion;
    // Kept outside runtime(), where neither names() nor the clean-up of an install meets it.
    const fs::path pristine = dir / "pristine";
    fs::copy(version, pristine);

    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Each round needs an intact runtime to begin with, so this also confirms that the round
        // before repaired its damage.
        auto intact = copilot::update_target(*module);
        ASSERT_TRUE(intact) << intact.error().message;
        ASSERT_FALSE(*intact);
        const int requests = host.requests();
        copilot::Report report = [](const Step&) {};
        if (d.while_unpacking) {
            // With the version gone the install really downloads. The damaged copy then appears at
            // the install step, after the download and before the new files are placed, so placing
            // finds the name taken by a folder that fails its check.
            fs::remove_all(version);
            report = [&](const Step& step) {
                if (step.kind != Kind::install) return;
                fs::copy(pristine, version);
                d.apply(version);
            };
        } else {
            d.apply(version);
            // A damaged runtime counts as not installed, which is what makes the update target
            // name the connection again.
            EXPECT_FALSE(copilot::installed_program(*module, runtime()));
            auto target = copilot::update_target(*module);
            ASSERT_TRUE(target) << target.error().message;
            EXPECT_EQ(*target, id);
        }

        auto done = copilot::update_runtime(*module, id, report, blocking, {});
        ASSERT_TRUE(done) << done.error().message;
        // Exactly one new download: the damaged folder was neither accepted as it was nor fetched
        // twice.
        EXPECT_EQ(host.requests(), requests + 1);
        auto program = copilot::installed_program(*module, runtime());
        ASSERT_TRUE(program);
        EXPECT_TRUE(copilot::check_manifest(*program));
        EXPECT_EQ(names(), std::vector<std::string>{kVersion});
    }
}

TEST_F(CopilotInstall, TheDigestListCatchesAChangedFile) {
    auto id = add(connections::Kind::copilot, "GitHub Copilot");
    Steps steps;
    ASSERT_TRUE(install(id, steps));
    auto program = *copilot::installed_program(*module, runtime());
    ASSERT_TRUE(copilot::check_manifest(program));
    {
        std::ofstream changed(runtime() / kVersion / "runtime.node", std::ios::app);
        changed << "x";
    }
    auto checked = copilot::check_manifest(program);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "runtime.node differs from its install");
}

}  // namespace
