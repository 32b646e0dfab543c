// The page bridge's throughput and latency, beside a loopback HTTP server
// (cpp-httplib) that serves the same page and the same bytes to the same
// WebKit: a 50 MiB body from the page to native code, a 50 MiB answer from
// native code to the page, and the round trip of a small command.
// Then a 50 MiB document saved from the page to disk beside dd with fsync,
// rename and folder flush, read back from disk beside cat and beside dd reading
// it into new memory and beside the page filling a new array of its own
// (medians of rounds in turns, back to back and after a pause), and the
// program's resident memory before and after ten more transfers each way.
// Prints "figure <name> <ours> <reference> <unit>" lines for bench/run.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "window/shell_harness.hpp"

namespace {

using core::Json;
using ipc::Answer;

constexpr std::size_t kSize = 50u << 20;
constexpr int kCalls = 1000;

core::Bytes filler(std::size_t size) {
    core::Bytes out(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Best of three runs of each transfer, and the mean of many small calls, in
// the page's own clock. `up`, `down` and `ping` are the three calls.
std::string measure(const std::string& up, const std::string& down, const std::string& ping) {
    return R"(
      const size = )" +
           std::to_string(kSize) + R"(;
      const body = new Uint8Array(size);
      for (let i = 0; i < size; i += 65536) crypto.getRandomValues(body.subarray(i, i + 65536));
      const best = async (f) => {
        let b = Infinity;
        for (let i = 0; i < 3; i++) {
          const t = performance.now(); await f(); b = Math.min(b, performance.now() - t);
        }
        return b;
      };
      const up = await best(async () => { )" +
           up + R"( });
      const down = await best(async () => {
        const buffer = await (async () => { )" +
           down + R"( })();
        if (buffer.byteLength !== size) throw new Error('short answer');
      });
      const t = performance.now();
      for (let i = 0; i < )" +
           std::to_string(kCalls) + R"(; i++) { )" + ping + R"( }
      return {up, down, ping: (performance.now() - t) / )" +
           std::to_string(kCalls) + R"(};)";
}

}  // namespace

int main() {
    const core::Bytes payload = filler(kSize);
    window_testing::ShellHarness harness;
    bool started = harness.start({
        .assets = &assets::embedded(),
        .commands =
            [&](ipc::Registry& r) {
                r.add<ipc::Raw>("bench_upload", ipc::Runs::task, {""}, [](ipc::Raw raw) {
                    return Answer::ok(raw.bytes() ? raw.bytes()->size() : 0);
                });
                // Written where the answer goes out from, as the file commands do.
                r.add<std::uint64_t>("bench_download", ipc::Runs::task, {"size"},
                                     [&](std::uint64_t size) {
                                         ipc::AnswerBytes bytes;
                                         bytes.resize(size);
                                         std::memcpy(bytes.data(), payload.data(), size);
                                         return Answer::raw(std::move(bytes));
                                     });
                r.add0("bench_ping", ipc::Runs::sync, [] { return Answer::ok(); });
            },
    });
    if (!started) {
        std::fprintf(stderr, "window_ipc: the window shell did not start\n");
        return 1;
    }
    // Large bodies take the web extension's road once the page has it.
    if (!harness.run_until([&] {
            auto has = harness.eval("return typeof window.__sorrelBulk;");
            return has && *has == "object";
        })) {
        std::fprintf(stderr, "window_ipc: the web extension did not load\n");
        return 1;
    }

    // The reference: the same page from a loopback server, the same calls as
    // plain requests to it.
    httplib::Server server;
    const assets::Set& set = assets::embedded();
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/download") {
            std::size_t size = std::stoull(req.get_param_value("size"));
            res.set_content(reinterpret_cast<const char*>(payload.data()), size,
                            "application/octet-stream");
            return;
        }
        const assets::Entry* entry = assets::resolve(set, req.path);
        auto bytes = entry ? assets::decompress(*entry) : core::Result<core::Bytes>();
        if (!entry || !bytes) {
            res.status = 404;
            return;
        }
        res.set_content(reinterpret_cast<const char*>(bytes->data()), bytes->size(),
                        std::string(assets::mime_type(entry->key)).c_str());
    });
    server.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.body.size()), "application/json");
    });
    server.Post("/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("null", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::jthread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    WebKitWebView* reference = harness.web_view("bench", "bench", origin + "/");

    auto ours = harness.eval(measure("await __sorrel.invoke('bench_upload', body);",
                                     "return await __sorrel.invoke('bench_download', {size});",
                                     "await __sorrel.invoke('bench_ping');"));
    auto theirs = harness.eval(
        measure("await (await fetch('/upload', {method: 'POST', body})).json();",
                "return await (await fetch('/download?size=' + size)).arrayBuffer();",
                "await (await fetch('/ping', {method: 'POST', headers: {'Content-Type': "
                "'application/json'}, body: '{}'})).json();"),
        reference);
    server.stop();
    if (!ours || !theirs) {
        std::fprintf(stderr, "window_ipc: %s\n", (!ours ? ours.error() : theirs.error()).c_str());
        return 1;
    }
    auto mb_s = [](const Json& ms) { return kSize / 1e6 / (ms.get<double>() / 1000); };
    std::printf("figure window_page_to_native_50MiB %.1f %.1f MB/s\n", mb_s((*ours)["up"]),
                mb_s((*theirs)["up"]));
    std::printf("figure window_native_to_page_50MiB %.1f %.1f MB/s\n", mb_s((*ours)["down"]),
                mb_s((*theirs)["down"]));
    std::printf("figure window_small_call_round_trip %.1f %.1f us\n",
                (*ours)["ping"].get<double>() * 1000, (*theirs)["ping"].get<double>() * 1000);

    // A 50 MiB document saved from the page (page call to the synced
    // rename) beside dd with fsync, a rename and the folder's flush (the same
    // durable work: the file's data and the folder's entry, flushed once
    // each); read back into the page beside cat. Both sides run in turns,
    // one of each per round, and the medians are compared: disk flushes and
    // first touches of memory vary from one run to the next on a shared
    // machine, and in turns each side meets the same conditions.
    const std::filesystem::path folder = harness.home() / "documents";
    std::filesystem::create_directories(folder);
    const std::filesystem::path doc = folder / "bench.hwp";
    harness.app().grants().grant_files({doc});
    auto made = harness.eval(R"(
      const path = )" + core::dump_json(Json(doc.string())) +
                             R"(, size = )" + std::to_string(kSize) + R"(;
      const name = new TextEncoder().encode(path);
      const body = new Uint8Array(4 + name.length + size);
      new DataView(body.buffer).setUint32(0, name.length, true);
      body.set(name, 4);
      for (let i = 0; i < size; i += 65536)
        crypto.getRandomValues(body.subarray(4 + name.length + i, 4 + name.length + Math.min(size, i + 65536)));
      window.benchSave = {path, body};
      return true;)");
    if (!made) {
        std::fprintf(stderr, "window_ipc: %s\n", made.error().c_str());
        return 1;
    }
    auto page_ms = [&](const std::string& call) -> double {
        auto ms = harness.eval(
            "const {path, body} = window.benchSave, size = " + std::to_string(kSize) +
            ";\nconst t = performance.now();\n" + call + "\nreturn performance.now() - t;");
        if (!ms) {
            std::fprintf(stderr, "window_ipc: %s\n", ms.error().c_str());
            return -1;
        }
        return ms->get<double>();
    };
    auto command_ms = [](const std::string& command) {
        auto t = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return -1.0;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
            .count();
    };
    const std::string f = folder.string();
    const std::string dd = "dd if='" + doc.string() + "' of='" + f +
                           "/floor.tmp' bs=1M conv=fsync status=none && mv '" + f +
                           "/floor.tmp' '" + f + "/floor' && sync '" + f + "'";
    const std::string cat = "cat '" + doc.string() + "' > /dev/null";
    // The page must get its answer in new memory (a fresh ArrayBuffer each
    // time), while cat reads through one small buffer it reuses. dd with one
    // block larger than the document reads it into new memory in one go:
    // the least any program pays to hold the bytes afresh.
    const std::string fresh =
        "dd if='" + doc.string() + "' of=/dev/null bs=64M iflag=fullblock status=none";
    // Reads are from disk, on both sides: the document is put out of the
    // page cache before each (its pages are clean once saved). The floor's
    // dd finds its input in the cache, so that only the save is timed.
    auto cache_document = [&](bool cached) {
        core::UniqueFd fd(::open(doc.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        if (!cached) {
            (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
            return;
        }
        static char buffer[1 << 20];
        while (::read(fd.get(), buffer, sizeof buffer) > 0) {
        }
    };
    auto median = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    // Each side in turns, `rounds` times, `idle` before each timed step.
    // Back to back, a step may find memory that the one before it let go
    // still at hand, quick to fill (the fresh typed array of a read, the page
    // cache of cat). After a pause, as between a user's saves, freed memory
    // has gone back to the host on these machines, and every fresh page is
    // dear again: both are shown.
    auto turns = [&](int rounds, std::chrono::milliseconds idle, const char* suffix) {
        std::vector<double> save, floor, read, cat_ms, fresh_ms, array_ms;
        auto timed = [&](std::vector<double>& into, auto&& step) {
            std::this_thread::sleep_for(idle);
            into.push_back(step());
        };
        for (int i = 0; i < rounds; ++i) {
            // Who goes first changes every round: a save finds the memory
            // and the disk as the one before it left them (pages to
            // reclaim, writes still queued), and each side should meet that
            // as often.
            auto page_side = [&] {
                timed(save, [&] {
                    return page_ms("await __sorrel.invoke('write_document_file', body);");
                });
                timed(read, [&] {
                    cache_document(false);
                    return page_ms(R"(
              const frame = await __sorrel.invoke('read_document_file', {path});
              if (frame.byteLength < size) throw new Error('short read');)");
                });
            };
            auto reference_side = [&] {
                timed(floor, [&] {
                    cache_document(true);
                    return command_ms(dd);
                });
                timed(cat_ms, [&] {
                    cache_document(false);
                    return command_ms(cat);
                });
                timed(fresh_ms, [&] {
                    cache_document(false);
                    return command_ms(fresh);
                });
                // The page's own side of it: a new 50 MiB array of its own,
                // filled, with no reading at all. Every read hands the page
                // such an array.
                timed(array_ms, [&] {
                    return page_ms(
                        "if (new Uint8Array(size).fill(1)[size - 1] !== 1) "
                        "throw new Error('not filled');");
                });
            };
            if (i % 2 == 0) {
                page_side();
                reference_side();
            } else {
                reference_side();
                page_side();
            }
        }
        for (const auto* times : {&save, &floor, &read, &cat_ms, &fresh_ms, &array_ms})
            if (std::find(times->begin(), times->end(), -1.0) != times->end()) return false;
        std::printf("figure window_save_50MiB_to_disk%s %.1f %.1f ms\n", suffix, median(save),
                    median(floor));
        std::printf("figure window_read_50MiB_from_disk%s %.1f %.1f ms\n", suffix, median(read),
                    median(cat_ms));
        std::printf("figure window_read_50MiB_into_new_memory%s %.1f %.1f ms\n", suffix,
                    median(read), median(fresh_ms));
        std::printf("figure window_read_50MiB_beside_new_page_array%s %.1f %.1f ms\n", suffix,
                    median(read), median(array_ms));
        return true;
    };
    if (!turns(7, std::chrono::milliseconds(0), "")) return 1;
    if (!turns(3, std::chrono::seconds(3), "_after_idle")) return 1;

    // Resident memory of the window program before and after ten more
    // transfers each way: no more than the reused regions and buffers.
    auto rss_mb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
        return 0.0;
    };
    double before = rss_mb();
    auto ten = harness.eval(R"(
      const size = )" + std::to_string(kSize) +
                            R"(, body = new Uint8Array(size);
      for (let i = 0; i < 10; i++) {
        await __sorrel.invoke('bench_upload', body);
        await __sorrel.invoke('bench_download', {size});
      }
      return true;)");
    if (!ten) {
        std::fprintf(stderr, "window_ipc: %s\n", ten.error().c_str());
        return 1;
    }
    std::printf("figure window_rss_after_ten_50MiB_transfers %.1f %.1f MB\n", rss_mb(), before);
    return 0;
}
