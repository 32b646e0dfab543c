// The document commands with a 50 MiB document, on the build's disk, each
// beside its floor measured in the same run:
//   write_document_file (with the page's digest and target checks) beside dd
//   of the same bytes with conv=fsync, a rename and a flush of the folder;
//   read_document_file beside cat of the same file.
// The commands run as the page calls them: a request through the dispatcher,
// answered from a task.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "core/crypto.hpp"
#include "file_io/commands.hpp"
#include "file_io/replace.hpp"
#include "platform/dialogs_scripted.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDocumentBytes = 50 << 20;

// A folder beside the benchmark binary: the build's disk, not a tmpfs.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::read_symlink("/proc/self/exe").parent_path() / "documents_bench.tmp";
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const core::Bytes& document() {
    static const core::Bytes bytes = [] {
        core::Bytes out(kDocumentBytes);
        core::random_bytes(out);
        return out;
    }();
    return bytes;
}

const fs::path& source_file() {
    static const fs::path path = [] {
        fs::path p = work_dir() / "source.bin";
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(document().data()), document().size());
        return p;
    }();
    return path;
}

void run(std::vector<std::string> args, const char* out = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(args[0] + " cannot be started");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

void flush_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
}

// The commands on their own registry, the work folder granted as a pick of
// the folder would grant it.
class Commands {
public:
    Commands() {
        grants_.grant_folder(work_dir());
        file_io::register_commands(registry_, {grants_, selections_, opened_, dialogs_});
    }

    ipc::Answer call(ipc::Request request) {
        std::promise<ipc::Answer> promise;
        auto future = promise.get_future();
        request.responder = ipc::Responder([&](ipc::Answer a) { promise.set_value(std::move(a)); });
        dispatcher_.invoke(request);
        return future.get();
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

void write_document_floor(benchmark::State& state) {
    const fs::path target = work_dir() / "floor.hwp", temp = work_dir() / ".floor.hwp.tmp";
    source_file();
    for (auto _ : state) {
        run({"dd", "if=" + source_file().string(), "of=" + temp.string(), "bs=4M", "conv=fsync",
             "status=none"});
        fs::rename(temp, target);
        flush_folder(work_dir());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

void read_document_floor(benchmark::State& state) {
    const fs::path target = work_dir() / "read.hwp";
    if (!file_io::write_atomic_matching(target, document())) state.SkipWithError("save failed");
    for (auto _ : state) run({"cat", target.string()}, "/dev/null");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

}  // namespace

BENCHMARK_CAPTURE(write_document_ours, plain, false)
    ->Name("write_document_file_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(write_document_floor)
    ->Name("write_document_file_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(write_document_ours, huge_pages, true)
    ->Name("write_document_file_50MiB_huge_page_body/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(write_document_floor)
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

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
}
