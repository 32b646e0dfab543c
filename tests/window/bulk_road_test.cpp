// Large bodies and answers through the web extension's shared memory, end to
// end: the window shell with its real web view and the extension loaded by
// WebKit, with the sandbox off and on, without the extension, and what is
// refused on the way. Commands of the test's own ("test_…") stand beside the
// program's file commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "core/crypto.hpp"
#include "shell/bulk_memory.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/patterns.hpp"
#include "window/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace bulk = shell::bulk;
using namespace std::chrono_literals;
using core::Json;
using ipc::Answer;
using window_testing::kPatternJs;
using window_testing::pattern;

constexpr std::size_t k50MiB = 50u << 20;

class BulkRoad : public ::testing::Test {
  protected:
    void start(bool web_extension = true, bool sandbox = false) {
        harness_.emplace();
        ASSERT_TRUE(harness_->start({
            .assets = &assets::embedded(),
            .commands =
                [this](ipc::Registry& r) {
                    r.add<ipc::Raw>("test_digest", ipc::Runs::task, {""}, [this](ipc::Raw raw) {
                        ++digests_;
                        auto body = raw.bytes();
                        if (!body) return Answer::message("raw bytes expected");
                        return Answer::ok(
                            {{"size", body->size()}, {"sha256", core::sha256_hex(*body)}});
                    });
                    r.add<std::uint64_t, std::uint32_t>("test_bytes", ipc::Runs::task,
                                                        {"size", "seed"},
                                                        [](std::uint64_t size, std::uint32_t seed) {
                                                            return Answer::raw(pattern(size, seed));
                                                        });
                },
            .observe =
                [this](ipc::Request& r) {
                    if (r.headers.get("x-sorrel-body")) ++shared_bodies_;
                },
            .web_extension = web_extension,
            .sandbox = sandbox,
        }));
        if (web_extension) {
            ASSERT_TRUE(harness_->run_until(
                [&] { return page("return typeof window.__sorrelBulk;") == "object"; }));
        }
    }

    Json page(const std::string& js, WebKitWebView* view = nullptr) {
        auto value = harness_->eval(std::string(kPatternJs) + js, view);
        EXPECT_TRUE(value) << value.error();
        return value.value_or(Json());
    }

    // 50 MiB to native code and back, each checked by SHA-256, and whether
    // the answer came out of shared memory.
    void both_ways() {
        Json up = page("return await __sorrel.invoke('test_digest', pattern(" +
                       std::to_string(k50MiB) + ", 11));");
        EXPECT_EQ(up["size"], k50MiB);
        EXPECT_EQ(up["sha256"], core::sha256_hex(pattern(k50MiB, 11)));
        Json down =
            page("const b = await __sorrel.invoke('test_bytes', {size: " + std::to_string(k50MiB) +
                 ", seed: 12}); return {size: b.byteLength, sha256: await hex(b)};");
        EXPECT_EQ(down["size"], k50MiB);
        EXPECT_EQ(down["sha256"], core::sha256_hex(pattern(k50MiB, 12)));
    }

    // The header a raw answer of `size` bytes comes with, asked for by hand.
    Json answer_header(std::size_t size) {
        return page(R"(
          const r = await fetch('ipc://localhost/test_bytes', {method: 'POST',
              headers: {'Content-Type': 'application/json', 'x-sorrel-bridge': '1',
                        'x-sorrel-bulk-takes': '1'},
              body: JSON.stringify({size: )" +
                    std::to_string(size) + R"(, seed: 1})});
          return r.headers.get('x-sorrel-bulk');)");
    }

    std::optional<window_testing::ShellHarness> harness_;
    std::atomic<int> digests_{0};
    std::atomic<int> shared_bodies_{0};
};

// One window per process (GTK keeps its first display): each sandbox setting
// is a test of its own.
TEST_F(BulkRoad, FiftyMiBCrossBothWaysInSharedMemory) {
    start(true, false);
    both_ways();
    EXPECT_EQ(shared_bodies_, 1);
    EXPECT_TRUE(answer_header(k50MiB).is_string());
}

TEST_F(BulkRoad, FiftyMiBCrossBothWaysInSharedMemoryWithTheSandboxOn) {
    start(true, true);
    both_ways();
    EXPECT_EQ(shared_bodies_, 1);
    EXPECT_TRUE(answer_header(k50MiB).is_string());
}

TEST_F(BulkRoad, CallsInFlightTogetherEachGetTheirOwnMemory) {
    start();
    // Four bodies and four answers at once: none waits for another's memory
    // and none gets another's bytes.
    Json got = page(R"(
      const size = 6 << 20, seeds = [21, 22, 23, 24];
      const ups = await Promise.all(seeds.map((s) => __sorrel.invoke('test_digest', pattern(size, s))));
      const downs = await Promise.all(seeds.map((s) => __sorrel.invoke('test_bytes', {size, seed: s})));
      return {ups: ups.map((u) => u.sha256), downs: await Promise.all(downs.map(hex))};)");
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::string expected = core::sha256_hex(pattern(6u << 20, 21 + i));
        EXPECT_EQ(got["ups"][i], expected) << i;
        EXPECT_EQ(got["downs"][i], expected) << i;
    }
    EXPECT_EQ(shared_bodies_, 4);
    EXPECT_EQ(harness_->shell().bulk_table().answers(), 0u);
}

TEST_F(BulkRoad, WithoutTheExtensionEverythingGoesOverTheScheme) {
    start(false);
    EXPECT_EQ(page("return typeof window.__sorrelBulk;"), "undefined");
    both_ways();
    EXPECT_EQ(shared_bodies_, 0);
    EXPECT_TRUE(answer_header(k50MiB).is_null());
}

TEST_F(BulkRoad, BodiesThatDoNotMeetTheirRequestsAreRefusedOrReleased) {
    start();
    // A body handed over without its request, as the bridge would.
    const std::string send = R"(
      const send = (cmd) => new Promise((resolve, reject) =>
          __sorrelBulk.send(cmd, pattern(300000, 5), resolve, reject));
      const call = async (cmd, token, bridge = true) => {
        const headers = {'Content-Type': 'application/octet-stream', 'x-sorrel-body': token};
        if (bridge) headers['x-sorrel-bridge'] = '1';
        const r = await fetch('ipc://localhost/' + cmd, {method: 'POST', headers});
        return {status: r.status, value: await r.json()};
      };)";
    const Json missing = {{"status", 500}, {"value", "the request body did not arrive"}};
    struct Case {
        const char* what;
        std::string js;
        Json expected;
    } cases[] = {
        {"a token never sent", "return await call('test_digest', '1-0011223344556677');", missing},
        {"a body sent for another command",
         "const t = await send('test_bytes'); return await call('test_digest', t);", missing},
        {"a body named twice",
         "const t = await send('test_digest'); await call('test_digest', t);"
         "return await call('test_digest', t);",
         missing},
        {"a command the page may not call",
         "const t = await send('no_such_command'); return await call('no_such_command', t);",
         {{"status", 403}, {"value", "Command no_such_command not allowed by ACL"}}},
        {"a request refused before it is read",
         "const t = await send('test_digest'); return await call('test_digest', t, false);",
         {{"status", 500}, {"value", "the request did not come through the page bridge"}}},
    };
    for (const auto& c : cases) {
        Json got = page(send + c.js);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(harness_->shell().bulk_table().bodies(), 0u) << c.what;
    }
    EXPECT_EQ(digests_, 1);  // only the first use of the body named twice

    // A body whose request never comes waits until the page reloads.
    page(send + "await send('test_digest'); return true;");
    EXPECT_EQ(harness_->shell().bulk_table().bodies(), 1u);
    webkit_web_view_reload(harness_->shell().view());
    EXPECT_TRUE(
        harness_->run_until([&] { return harness_->shell().bulk_table().bodies() == 0; }, 30s));
}

TEST_F(BulkRoad, OnlyWindowMainsPageOnTheAssetOriginGetsTheRoad) {
    start();
    // The program's own page in a second view: no extension object, so no
    // message of its reaches the program's table.
    WebKitWebView* other = harness_->web_view("other", "other", "sorrel://localhost/index.html");
    harness_->run_until([] { return false; }, 500ms);
    EXPECT_EQ(page("return typeof window.__sorrelBulk;", other), "undefined");
    // An iframe of the asset origin inside the main page does not get it either.
    Json framed = page(R"(
      const f = document.createElement('iframe');
      f.src = 'sorrel://localhost/index.html';
      await new Promise((r) => { f.onload = r; document.body.append(f); });
      await new Promise((r) => setTimeout(r, 300));
      const own = typeof f.contentWindow.__sorrelBulk;
      f.remove();
      return {own};)");
    EXPECT_EQ(framed["own"], "undefined");
}

TEST_F(BulkRoad, TakingAnythingButAnAnswersIdIsRefused) {
    start();
    Json got = page(R"(
      const take = (id) => new Promise((resolve, reject) => __sorrelBulk.take(id, resolve, reject))
          .then(() => 'taken', (why) => String(why));
      const ids = [Symbol('id'), {toString() { throw new Error('no text'); }}, 42, '-1', '7x', '',
                   '424242'];
      const got = [];
      for (const id of ids) got.push(await take(id));
      return got;)");
    const std::string not_an_id = "an answer id is expected";
    EXPECT_EQ(got, Json::array({not_an_id, not_an_id, not_an_id, not_an_id, not_an_id, not_an_id,
                                "no such answer"}));
    // The web process is still there, and so is the road.
    Json down = page(
        "const b = await __sorrel.invoke('test_bytes', {size: 3 << 20, seed: 3});"
        "return await hex(b);");
    EXPECT_EQ(down, core::sha256_hex(pattern(3u << 20, 3)));
    EXPECT_TRUE(answer_header(3u << 20).is_string());
}

// This test's web processes: WebKit starts them as children of ours.
std::set<int> own_web_processes() {
    return testing_support::pids_naming("WebKitWebProcess", getpid());
}

// The inode numbers of the memfds named `name` that this test's web process
// has mapped.
std::set<std::string> mapped_in_the_page(const std::string& name) {
    std::set<std::string> inodes;
    for (int pid : own_web_processes()) {
        std::istringstream maps(
            testing_support::read_proc_file(fs::path("/proc") / std::to_string(pid) / "maps"));
        for (std::string line; std::getline(maps, line);) {
            if (line.find("/memfd:" + name + " ") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            inodes.insert(inode);
        }
    }
    return inodes;
}

TEST_F(BulkRoad, SharedMemoryTheProgramLetsGoIsLetGoInThePageToo) {
    start();
    // Each answer larger than the one before needs a region of its own; the
    // program keeps a few free ones and lets the others go.
    page(
        "for (const mib of [2, 3, 4, 5, 6])"
        "  await __sorrel.invoke('test_bytes', {size: mib << 20, seed: mib});"
        "await __sorrel.invoke('test_digest', pattern(300000, 1)); return true;");
    auto& table = harness_->shell().bulk_table();
    EXPECT_EQ(table.free_regions(), bulk::BulkTable::kKeptRegions);
    EXPECT_TRUE(harness_->run_until([&] {
        return mapped_in_the_page("sorrel-answer").size() == table.free_regions();
    })) << mapped_in_the_page("sorrel-answer").size()
        << " answer regions mapped in the page";
    EXPECT_EQ(mapped_in_the_page("sorrel-body").size(), 1u);

    // A new page starts with nothing of the old one's mapped.
    webkit_web_view_reload(harness_->shell().view());
    EXPECT_TRUE(harness_->run_until(
        [&] {
            return mapped_in_the_page("sorrel-answer").empty() &&
                   mapped_in_the_page("sorrel-body").empty();
        },
        30s));
}

TEST_F(BulkRoad, WhatABurstOfCallsKeptIsGivenBackOnceThePageIsQuiet) {
    start();
    // Large answers and bodies back to back, as the pages of a print job.
    page(
        "for (const mib of [2, 3, 4]) {"
        "  await __sorrel.invoke('test_bytes', {size: mib << 20, seed: mib});"
        "  await __sorrel.invoke('test_digest', pattern(mib << 20, mib));"
        "} return true;");
    auto& table = harness_->shell().bulk_table();
    auto& buffers = harness_->shell().body_buffers();
    // Kept for the next call while the burst lasts.
    EXPECT_GT(table.free_regions(), 0u);
    EXPECT_GT(buffers.free_count(), 0u);
    EXPECT_EQ(mapped_in_the_page("sorrel-body").size(), 1u);
    // Then nothing is kept on either side.
    EXPECT_TRUE(harness_->run_until(
        [&] {
            return table.free_regions() == 0 && buffers.free_count() == 0 &&
                   mapped_in_the_page("sorrel-answer").empty() &&
                   mapped_in_the_page("sorrel-body").empty();
        },
        30s))
        << table.free_regions() << " free regions, " << buffers.free_count() << " free buffers, "
        << mapped_in_the_page("sorrel-answer").size() << " answer regions and "
        << mapped_in_the_page("sorrel-body").size() << " body regions mapped in the page";
    // The next burst finds the road as before.
    const int shared = shared_bodies_;
    both_ways();
    EXPECT_EQ(shared_bodies_, shared + 1);
}

TEST_F(BulkRoad, AWebProcessThatDiesMidTransferLeavesNothingBehind) {
    start();
    // A body handed over whose request is not sent yet, and an answer the
    // page has not taken yet.
    page(
        "await new Promise((resolve, reject) =>"
        "  __sorrelBulk.send('test_digest', pattern(300000, 8), resolve, reject)); return true;");
    EXPECT_TRUE(answer_header(3u << 20).is_string());
    auto& table = harness_->shell().bulk_table();
    EXPECT_EQ(table.bodies(), 1u);
    EXPECT_EQ(table.answers(), 1u);

    const std::set<int> before = own_web_processes();
    ASSERT_FALSE(before.empty());
    for (int pid : before) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Both are dropped with the page, well before they would expire, and
    // the page that comes back has the road again.
    EXPECT_TRUE(harness_->run_until(
        [&] {
            std::set<int> now = own_web_processes();
            return table.bodies() == 0 && table.answers() == 0 && !now.empty() &&
                   *now.begin() != *before.begin() &&
                   harness_->eval("return typeof window.__sorrelBulk;").value_or(Json()) ==
                       "object";
        },
        20s));
    Json down = page(
        "const b = await __sorrel.invoke('test_bytes', {size: 3 << 20, seed: 9});"
        "return await hex(b);");
    EXPECT_EQ(down, core::sha256_hex(pattern(3u << 20, 9)));
    EXPECT_EQ(table.answers(), 0u);
}

TEST_F(BulkRoad, AFiftyMiBDocumentSavedFromThePageReadsBackEqualAndStaleSavesAreRefused) {
    start();
    const fs::path path = harness_->home() / "큰 문서.hwp";
    harness_->app().grants().grant_files({path});
    const core::Bytes document = pattern(k50MiB, 31);
    const std::string digest = core::sha256_hex(document);
    // The page's save body: L | path | document.
    const std::string save = R"(
      const path = )" + core::dump_json(Json(path.string())) +
                             R"(;
      const save = async (seed, headers) => {
        const name = new TextEncoder().encode(path);
        const doc = pattern()" +
                             std::to_string(k50MiB) +
                             R"(, seed);
        const body = new Uint8Array(4 + name.length + doc.length);
        new DataView(body.buffer).setUint32(0, name.length, true);
        body.set(name, 4);
        body.set(doc, 4 + name.length);
        return await __sorrel.request('write_document_file', body, {headers});
      };
      const read = async () => {
        const frame = new Uint8Array(await __sorrel.invoke('read_document_file', {path}));
        const v = new DataView(frame.buffer);
        const n = v.getUint32(0, true), p = v.getUint32(4, true), k = v.getUint32(8, true);
        const start = 12 + n + p;
        return {key: new TextDecoder().decode(frame.subarray(start, start + k)),
                sha256: await hex(frame.subarray(start + k))};
      };)";
    Json saved = page(save + "return await save(31, {'x-create-new': '1'});");
    EXPECT_EQ(saved["ok"], true) << saved;
    Json read = page(save + "return await read();");
    EXPECT_EQ(read["sha256"], digest);

    // A save whose digest is not what is on disk any more is refused, and the
    // file keeps its bytes; with the digest and key of the last read it goes.
    Json stale = page(save + "return await save(32, {'x-document-sha256': '" +
                      std::string(64, '0') + "'});");
    EXPECT_EQ(stale["ok"], false);
    EXPECT_EQ(core::sha256_hex(core::as_bytes(testing_support::read_file(path))), digest);
    Json fresh = page(save + "return await save(32, {'x-document-sha256': '" + digest +
                      "', 'x-document-target': " + core::dump_json(read["key"]) + "});");
    EXPECT_EQ(fresh["ok"], true) << fresh;
    EXPECT_EQ(core::sha256_hex(core::as_bytes(testing_support::read_file(path))),
              core::sha256_hex(pattern(k50MiB, 32)));
    EXPECT_EQ(shared_bodies_, 3);
}

}  // namespace
