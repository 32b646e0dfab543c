// Exporting the whole cloud against the fake backend and the fake storage on
// loopback (TLS both):
//   cloud_export_100x1mib: cloud_export_all of 100 documents of 1 MiB with
//     two older versions each (300 downloads: ListCloudFiles, per document
//     ListCloudFileVersions, per file GetSyncFile, GET, checks, write and
//     fsync) beside a bare sequential loop over the same objects: one
//     bare-stub GetSyncFile, a libcurl GET, write and fsync per file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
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

namespace {

namespace pb = account::pb;
namespace fs = std::filesystem;
constexpr int kDocuments = 100;
constexpr int kVersions = 2;
constexpr std::size_t kSize = 1u << 20;
const std::string kOwner = "owner-1";

std::string temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "cloud-export-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

class NoEvents final : public ipc::EventSink {
  public:
    bool emit(std::string_view, const core::Json&) override { return true; }
};

struct World {
    World() : data(temp_folder()), content(kSize, 'e') {
        module.storage.suffix = fake_storage::kHostSuffix;
        module.storage.loopback_port = storage.port();
        module.storage.ca_file = storage.ca_file();
        (void)credentials->write(module.session.service(), "session", "t1");
        (void)module.session.remember_owner("t1", kOwner);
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
        for (int k = 0; k < kVersions; ++k) {
            pb::CloudFileVersion* v = versions.add_versions();
            v->set_file_id("v" + std::to_string(k));
            v->set_name("문서.hwp");
            v->set_created_at(1'738'000'000 + k * 3600);
        }
        server.set_default("ListCloudFileVersions", fake_backend::Reply::of(versions));
        stub = brindle::v1::Brindle::NewStub(module.backend.client()->channel());
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }

    ipc::Answer export_into(const fs::path& folder) {
        ipc::Registry registry;
        platform::ScriptedDialogs dialogs(platform::ScriptedDialogs::paths({folder.string()}));
        cloud_queue::register_export_command(
            registry, {{module, drafts, blocking, data}, dialogs, grants, events});
        ipc::Dispatcher dispatcher{registry, tasks};
        ipc::Request request;
        request.name = "cloud_export_all";
        request.payload = core::Json{{"owner", kOwner}, {"offsetMinutes", 540}};
        auto answer = testing_support::dispatch_and_wait(dispatcher, std::move(request));
        tasks.wait_idle();
        return answer;
    }

    // One file the bare way: GetSyncFile, GET, write, fsync.
    void bare_file(CURL* c, const fs::path& path) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer t1");
        pb::SyncFileRequest asked;
        asked.set_owner(kOwner);
        asked.set_id("f");
        pb::SyncFileTransfer answer;
        (void)stub->GetSyncFile(&context, asked, &answer);
        std::string body;
        body.reserve(kSize);
        curl_easy_setopt(c, CURLOPT_URL, answer.url().c_str());
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        (void)curl_easy_perform(c);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return;
        (void)!::write(fd, body.data(), body.size());
        ::fsync(fd);
        ::close(fd);
    }
    void bare_export(const fs::path& folder) {
        fs::create_directory(folder);
        CURL* c = curl_easy_init();
        curl_slist* route =
            curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(storage.port())).c_str());
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, route);
        curl_easy_setopt(c, CURLOPT_CAINFO, storage.ca_file().c_str());
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t, std::size_t n, void* out) {
                static_cast<std::string*>(out)->append(p, n);
                return n;
            });
        for (int i = 0; i < kDocuments * (1 + kVersions); ++i)
            bare_file(c, folder / std::to_string(i));
        curl_slist_free_all(route);
        curl_easy_cleanup(c);
    }

    fake_backend::FakeBackend server;
    fake_storage::FakeStorage storage;
    fs::path data;
    std::string content;
    pb::SyncFileTransfer transfer;
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    account::Module module{[&] {
                               account::Endpoint e{server.address()};
                               e.extra_root_pem = server.ca_pem();
                               return e;
                           }(),
                           credentials};
    recovery::Drafts drafts{data};
    file_io::GrantedPaths grants;
    NoEvents events;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 8}};
    std::unique_ptr<brindle::v1::Brindle::Stub> stub;
    int runs = 0;
};

World& world() {
    static World w;
    return w;
}

void export_ours(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path into = w.data / ("ours-" + std::to_string(w.runs++));
        fs::create_directory(into);
        state.ResumeTiming();
        auto a = w.export_into(into);
        if (a.is_error() || a.json.value("files", 0) != kDocuments * (1 + kVersions))
            state.SkipWithError(core::dump_json(a.json).c_str());
        state.PauseTiming();
        fs::remove_all(into);
        state.ResumeTiming();
    }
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

BENCHMARK(export_ours)->Name("cloud_export_100x1mib/ours")->UseRealTime()->Iterations(3);
BENCHMARK(export_reference)->Name("cloud_export_100x1mib/reference")->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
