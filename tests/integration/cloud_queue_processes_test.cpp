// The cloud save queue shared by running copies of the program: the headless
// driver, signed in through a private gnome-keyring, on one data folder. Two
// copies enqueueing side by side lose no version and leave no stray content;
// copies killed at random moments while enqueueing leave a queue whose every
// record reads and whose every pending version has its whole content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "cloud_queue/store.hpp"
#include "core/crypto.hpp"
#include "fake_backend.hpp"
#include "keyring_session.hpp"
#include "support/driver_session.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace cq = cloud_queue;
namespace fs = std::filesystem;
using core::Json;

namespace {

const std::string kOwner = "owner-1";

std::string frame_base64(const std::string& id, const std::string& document) {
    std::string header = core::dump_json(
        Json{{"owner", kOwner}, {"id", id}, {"baseRevision", 1}, {"name", id + ".hwp"}});
    return core::base64_encode(core::as_bytes(testing_support::write_body(header, document)));
}

Json enqueue_request(const std::string& id, const std::string& document) {
    return Json{{"cmd", "cloud_queue_enqueue"}, {"body", frame_base64(id, document)}};
}

class CloudQueueProcesses : public ::testing::Test {
  protected:
    CloudQueueProcesses() {
        testing_support::write_file(ca_file, server.ca_pem());
        auto stored =
            testing_support::run_process("/usr/bin/secret-tool",
                                         {"store", "--label=session", "service",
                                          "BrindleWord " + server.address(), "account", "session"},
                                         "t1");
        EXPECT_EQ(stored.exit_status, 0) << stored.err;
        // The local cloud data is this owner's for this session.
        fs::create_directories(app);
        ::chmod(app.c_str(), 0700);
        testing_support::write_file(app / "backup-owner.json",
                                    core::dump_json(Json::array({core::sha256_hex("t1"), kOwner})));
    }

    std::vector<std::string> driver_args() const {
        return {"--data-dir",     app.string(),   "--backend",
                server.address(), "--backend-ca", ca_file.string()};
    }

    // The pending records as a copy of the program lists them.
    Json pending() {
        testing_support::DriverSession driver(driver_args());
        Json answer =
            driver.call(Json{{"cmd", "cloud_queue_pending"}, {"args", {{"owner", kOwner}}}});
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return answer.value("ok", Json::array());
    }

    std::set<std::string> content_files() const {
        std::set<std::string> out;
        for (const auto& name : testing_support::names_in(root))
            if (name.ends_with(".bin")) out.insert(name);
        return out;
    }

    // Every record reads; each pending one has its whole content. Answers
    // the content files the pending records refer to.
    std::set<std::string> check_records() {
        auto listing = cq::all_records(root);
        EXPECT_TRUE(listing);
        if (!listing) return {};
        EXPECT_FALSE(listing->skipped);
        std::set<std::string> referenced;
        for (const cq::Pending& r : listing->records) {
            if (!r.pending) continue;
            referenced.insert(r.version + ".bin");
            auto bytes = cq::queued_bytes(root, r);
            EXPECT_TRUE(bytes) << r.id << ": " << bytes.error().message;
        }
        return referenced;
    }

    // What killed writers left of the content they were writing.
    std::set<std::string> content_temporaries() const {
        std::set<std::string> out;
        for (const auto& name : testing_support::names_in(root))
            if (name.starts_with(".") && name.find(".bin.") != std::string::npos &&
                name.ends_with(".writing"))
                out.insert(name);
        return out;
    }

    // Dates every content file and temporary 400 s back, then lets a new
    // copy of the program sweep on its first listing.
    void sweep_in_new_process() {
        auto dated = content_files();
        dated.merge(content_temporaries());
        for (const auto& name : dated) {
            struct timespec times[2];
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 400;
            times[1] = times[0];
            ::utimensat(AT_FDCWD, (root / name).c_str(), times, 0);
        }
        pending();
    }

    account_testing::KeyringSession keyring;
    fake_backend::FakeBackend server;
    testing_support::TempDir data;
    fs::path ca_file = data / "ca.pem";
    fs::path app = data / "app";
    fs::path root = app / "accounts" / kOwner / "backups";
};

}  // namespace

TEST_F(CloudQueueProcesses, TwoCopiesEnqueueingTogetherKeepEveryWritersLastVersion) {
    constexpr int kVersions = 25;
    struct Writer {
        std::string own_id;
        std::string last_own;
        std::string last_shared;
    };
    Writer writers[2] = {{"own-a", {}, {}}, {"own-b", {}, {}}};
    auto run = [&](Writer& w) {
        testing_support::DriverSession driver(driver_args());
        for (int i = 0; i < kVersions; ++i) {
            for (const std::string& id : {w.own_id, std::string("shared")}) {
                Json answer = driver.call(enqueue_request(
                    id, w.own_id + " " + std::to_string(i) + std::string(3000, '.')));
                ASSERT_TRUE(answer.contains("ok")) << answer;
                (id == "shared" ? w.last_shared : w.last_own) =
                    answer["ok"]["version"].get<std::string>();
            }
        }
    };
    std::thread first([&] { run(writers[0]); });
    run(writers[1]);
    first.join();

    std::map<std::string, std::string> versions;
    for (const Json& r : pending()) versions[r["id"]] = r["version"];
    EXPECT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions["own-a"], writers[0].last_own);
    EXPECT_EQ(versions["own-b"], writers[1].last_own);
    EXPECT_TRUE(versions["shared"] == writers[0].last_shared ||
                versions["shared"] == writers[1].last_shared)
        << versions["shared"];

    auto referenced = check_records();
    sweep_in_new_process();
    EXPECT_EQ(content_files(), referenced);
}

TEST_F(CloudQueueProcesses, CopiesKilledWhileEnqueueingLeaveAWholeQueue) {
    constexpr int kRounds = 30;
    const std::string document(5 << 20, 'd');
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 400);
    for (int round = 0; round < kRounds; ++round) {
        auto child = testing_support::spawn_piped(testing_support::bin_dir() / "sorrel-invoke",
                                                  driver_args());
        // Several enqueues at once, of ids that earlier rounds queued too.
        std::thread feed([&, in = child.in] {
            for (int k = 0; k < 3; ++k) {
                std::string line =
                    core::dump_json(enqueue_request("doc-" + std::to_string((round + k) % 4),
                                                    std::to_string(round) + document)) +
                    "\n";
                for (std::size_t done = 0; done < line.size();) {
                    ssize_t n = ::write(in, line.data() + done, line.size() - done);
                    if (n <= 0) return;  // killed
                    done += static_cast<std::size_t>(n);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(child.pid, SIGKILL);
        testing_support::wait_exit_status(child.pid);
        feed.join();
        ::close(child.in);
        ::close(child.out);
        ::close(child.err);
    }

    auto referenced = check_records();
    EXPECT_TRUE(pending().is_array());
    sweep_in_new_process();
    EXPECT_EQ(content_files(), referenced);
    EXPECT_EQ(content_temporaries(), std::set<std::string>{});
}
