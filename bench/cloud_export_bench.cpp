// Exporting the whole cloud against the fake backend and the fake storage on
// loopback (TLS both):
//   cloud_export_100x1mib: cloud_export_all of 100 documents of 1 MiB with
//     two older versions each (300 downloads: ListCloudFiles, per document
//     ListCloudFileVersions, per file GetSyncFile, GET, checks, write and
//     fsync) beside a bare sequential loop over the same objects: one
//     bare-stub GetSyncFile, a libcurl GET, write and fsync per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "brindle/v1/brindle.grpc.pb.h"
#include "cloud_queue/export.hpp"
#include "core/crypto.hpp"
#include "fake_backend.hpp"
#include "fake_storage.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/dialogs_scripted.hpp"
#include "recovery/drafts.hpp"
#include "support/dispatch.hpp"
#include "transfer_peers.hpp"

namespace {

namespace pb = account::pb;
namespace fs = std::filesystem;
// Each document counts once for its current file and once per older version: 100 * (1 + 2) = 300
// files of 1 MiB per export.
constexpr int kDocuments = 100;
constexpr int kVersions = 2;
constexpr std::size_t kSize = 1u << 20;
const std::string kOwner = "owner-1";

std::string temp_folder() {
    // mkdtemp replaces the X's inside the string itself, so the same string is the new folder's
    // path. On failure the result is empty.
    std::string pattern = (fs::temp_directory_path() / "cloud-export-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

class NoEvents final : public ipc::EventSink {
  public:
    bool emit(std::string_view, const core::Json&) override { return true; }
};

// Canned backend and storage replies plus the state an export needs, shared by both benchmarks.
// All 300 files come from a single stored object, so the listings decide how many downloads happen
// and the content stays the same.
struct World : bench_support::TransferPeers {
    World() : data(temp_folder()), content(kSize, 'e') {
        (void)module.session.remember_owner("t1", kOwner);
        // The hash and size in the transfer are taken from the very content stored, because the
        // export checks its downloads. Change the content and all three must change together.
        storage.put("object", content);
        transfer.set_url(storage.url("object"));
        transfer.set_sha256(core::sha256_hex(content));
        transfer.set_size(static_cast<std::int64_t>(kSize));
        server.set_default("GetSyncFile", fake_backend::Reply::of(transfer));
        pb::CloudFileList list;
        for (int i = 0; i < kDocuments; ++i) {
            pb::CloudFile* f = list.add_files();
            f->set_id("d" + std::to_string(i));
            f->set_file_id("f" + std::to_string(i));
            f->set_name("문서 " + std::to_string(i) + ".hwp");
        }
        server.set_default("ListCloudFiles", fake_backend::Reply::of(list));
        pb::CloudFileVersions versions;
        // Every document gets these same two versions, v0 and v1, created one hour apart.
        for (int k = 0; k < kVersions; ++k) {
            pb::CloudFileVersion* v = versions.add_versions();
            v->set_file_id("v" + std::to_string(k));
            v->set_name("문서.hwp");
            v->set_created_at(1'738'000'000 + k * 3600);
        }
        server.set_default("ListCloudFileVersions", fake_backend::Reply::of(versions));
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }

    // Runs one export through a registry, dialogs and dispatcher made for this call, since the
    // scripted dialog answers with this one folder.
    ipc::Answer export_into(const fs::path& folder) {
        ipc::Registry registry;
        platform::ScriptedDialogs dialogs(platform::ScriptedDialogs::paths({folder.string()}));
        cloud_queue::register_export_command(
            registry, {{module, drafts, blocking, data, queue_locks}, dialogs, grants, events});
        ipc::Dispatcher dispatcher{registry, tasks};
        ipc::Request request;
        request.name = "cloud_export_all";
        request.payload = core::Json{{"owner", kOwner}, {"offsetMinutes", 540}};
        auto answer = testing_support::dispatch_and_wait(dispatcher, std::move(request));
        // The registry, dialogs and dispatcher are locals, so tasks still running must finish
        // before they are destroyed on return.
        tasks.wait_idle();
        return answer;
    }

    // One file the bare way: GetSyncFile, GET, write, fsync.
    void bare_file(bench_support::BareStorage& bare, const fs::path& path) {
        // The id is arbitrary: the default reply gives the same transfer for any file.
        pb::SyncFileRequest asked;
        asked.set_owner(kOwner);
        asked.set_id("f");
        pb::SyncFileTransfer answer;
        (void)bench_support::bare_call(*stub, &brindle::v1::Brindle::Stub::GetSyncFile, asked,
                                       answer);
        std::string body;
        body.reserve(kSize);
        (void)bare.get(answer.url(), body);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return;
        (void)!::write(fd, body.data(), body.size());
        ::fsync(fd);
        ::close(fd);
    }
    // Fetches the 300 files one after another, named 0 to 299, through one storage client. The
    // folder must not hold anything needed, as files of those names are overwritten.
    void bare_export(const fs::path& folder) {
        fs::create_directory(folder);
        bench_support::BareStorage bare(storage);
        for (int i = 0; i < kDocuments * (1 + kVersions); ++i)
            bare_file(bare, folder / std::to_string(i));
    }

    // This must stay above drafts, which is constructed from it; members are initialized in
    // declaration order, whatever the constructor's list says.
    fs::path data;
    std::string content;
    pb::SyncFileTransfer transfer;
    recovery::Drafts drafts{data};
    cloud_queue::Locks queue_locks;
    file_io::GrantedPaths grants;
    NoEvents events;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 8}};
    // Numbers the output folders. It lives in the shared world, so repeated runs of a benchmark
    // function keep getting new names.
    int runs = 0;
};

World& world() {
    static World w;
    return w;
}

void export_ours(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        // Creating and deleting the output folder is kept off the clock, so only the export is
        // measured.
        state.PauseTiming();
        fs::path into = w.data / ("ours-" + std::to_string(w.runs++));
        fs::create_directory(into);
        state.ResumeTiming();
        auto a = w.export_into(into);
        // An answer without error is not enough: it must report 300 files. A missing "files" reads
        // as 0 and fails the check as well.
        if (a.is_error() || a.json.value("files", 0) != kDocuments * (1 + kVersions))
            state.SkipWithError(core::dump_json(a.json).c_str());
        state.PauseTiming();
        fs::remove_all(into);
        state.ResumeTiming();
    }
    // One iteration counts 1,048,576 * 300 = 314,572,800 bytes, the same for both sides, so their
    // throughput can be compared directly.
    state.SetBytesProcessed(state.iterations() * kSize * kDocuments * (1 + kVersions));
}
void export_reference(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        fs::path into = w.data / ("bare-" + std::to_string(w.runs++));
        w.bare_export(into);
        state.PauseTiming();
        fs::remove_all(into);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize * kDocuments * (1 + kVersions));
}

}  // namespace

// The count is fixed at 3, so the library does not choose its own; each side then downloads 900
// files per run.
BENCHMARK(export_ours)->Name("cloud_export_100x1mib/ours")->UseRealTime()->Iterations(3);
BENCHMARK(export_reference)->Name("cloud_export_100x1mib/reference")->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
