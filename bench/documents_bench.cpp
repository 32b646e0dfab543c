// The document commands with a 50 MiB document, on the build's disk, each
// beside its floor measured in the same run:
//   write_document_file (with the page's digest and target checks) beside dd
//   of the same bytes with conv=fsync, a rename and a flush of the folder;
//   read_document_file beside cat of the same file.
// The commands run as the page calls them: a request through the dispatcher,
// answered from a task.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <string>

#include "core/crypto.hpp"
#include "document_bench.hpp"
#include "file_io/commands.hpp"
#include "file_io/replace.hpp"
#include "opened/opened.hpp"
#include "platform/dialogs_scripted.hpp"
#include "support/dispatch.hpp"

namespace fs = std::filesystem;
using bench_support::document;
using bench_support::kDocumentBytes;
using bench_support::work_dir;

namespace {

// The commands on their own registry, the work folder granted as a pick of
// the folder would grant it.
class Commands {
  public:
    Commands() {
        grants_.grant_folder(work_dir());
        file_io::register_commands(registry_, {grants_, selections_, opened_, dialogs_});
    }

    ipc::Answer call(ipc::Request request) {
        return testing_support::dispatch_and_wait(dispatcher_, std::move(request));
    }

  private:
    file_io::GrantedPaths grants_;
    file_io::FileSelections selections_;
    opened::OpenedFiles opened_;
    platform::ScriptedDialogs dialogs_;
    ipc::Registry registry_;
    core::TaskPool pool_{{.name = "bench", .max_threads = 2}};
    ipc::Dispatcher dispatcher_{registry_, pool_};
};

// The raw request body of a save of the document to `path`, in fresh memory
// as a request body arrives. With `huge_pages`, that memory is first offered
// transparent huge pages: on machines where touching fresh memory is dear
// (virtual machines), that alone decides whether copying the body into the
// page cache runs at memory speed, whatever the command does.
core::Bytes write_body(const fs::path& path, bool huge_pages) {
    const std::string& p = path.native();
    core::Bytes body;
    body.reserve(4 + p.size() + kDocumentBytes);
    if (huge_pages) {
        auto b = (reinterpret_cast<std::uintptr_t>(body.data()) + 4095) / 4096 * 4096;
        auto e = (reinterpret_cast<std::uintptr_t>(body.data()) + body.capacity()) / 4096 * 4096;
        ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
    }
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(p.size() >> (8 * i)));
    body.insert(body.end(), p.begin(), p.end());
    body.insert(body.end(), document().begin(), document().end());
    return body;
}

void write_document_ours(benchmark::State& state, bool huge_pages) {
    Commands commands;
    const fs::path target = work_dir() / "ours.hwp";
    if (!file_io::write_atomic_matching(target, document()))
        state.SkipWithError("first save failed");
    ipc::Headers headers;
    headers.add("x-document-sha256", core::sha256_hex(document()));
    headers.add("x-document-target", file_io::DocumentTarget::resolve(target)->key());
    for (auto _ : state) {
        state.PauseTiming();
        ipc::Request request;
        request.name = "write_document_file";
        request.payload = write_body(target, huge_pages);
        request.headers = headers;
        state.ResumeTiming();
        if (commands.call(std::move(request)).is_error()) {
            state.SkipWithError("save refused");
            break;
        }
    }
    bench_support::count_documents(state);
}

void read_document_ours(benchmark::State& state) {
    Commands commands;
    const fs::path target = work_dir() / "read.hwp";
    if (!file_io::write_atomic_matching(target, document())) state.SkipWithError("save failed");
    for (auto _ : state) {
        ipc::Request request;
        request.name = "read_document_file";
        request.payload = core::Json{{"path", target.string()}};
        auto answer = commands.call(std::move(request));
        if (answer.kind != ipc::Answer::Kind::raw) {
            state.SkipWithError("read refused");
            break;
        }
        benchmark::DoNotOptimize(answer.bytes.data());
    }
    bench_support::count_documents(state);
}

void read_document_floor(benchmark::State& state) {
    const fs::path target = work_dir() / "read.hwp";
    if (!file_io::write_atomic_matching(target, document())) state.SkipWithError("save failed");
    for (auto _ : state) bench_support::run({"cat", target.string()}, "/dev/null");
    bench_support::count_documents(state);
}

}  // namespace

BENCHMARK_CAPTURE(write_document_ours, plain, false)
    ->Name("write_document_file_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_support::save_floor)
    ->Name("write_document_file_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(write_document_ours, huge_pages, true)
    ->Name("write_document_file_50MiB_huge_page_body/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_support::save_floor)
    ->Name("write_document_file_50MiB_huge_page_body/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(read_document_ours)
    ->Name("read_document_file_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(read_document_floor)
    ->Name("read_document_file_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
