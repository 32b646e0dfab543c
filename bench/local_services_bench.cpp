// Local document services beside the bare work they wrap:
//   linked_picture_50mib: reading a 50 MiB linked picture with every check
//     (descriptor status, size limit, signature) against a plain read() loop;
//   template_list_2000: listing 40 categories of 50 templates with the name
//     rule on each entry against a bare walk of the same folders;
//   address_check: parsing and checking link addresses against GLib's
//     RFC 3986 parser on the same texts;
//   ordered_store_write_100: 100 writes of the recent-documents list sent
//     through the dispatcher back to back (each lands in arrival order)
//     against the same 100 writes sent one after another, each waiting for
//     the previous answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "core/gobject.hpp"
#include "core/runtime.hpp"
#include "file_io/grants.hpp"
#include "ipc/dispatcher.hpp"
#include "links/links.hpp"
#include "recent/recent.hpp"
#include "support/dispatch.hpp"
#include "user_templates/user_templates.hpp"

namespace fs = std::filesystem;

namespace {

using bench_support::Scratch;

// The file is built on the first call and kept until exit, so both picture benchmarks read the
// same one. `scratch` is declared before `path` because the lambda writes into its folder.
const fs::path& picture() {
    static Scratch scratch;
    static fs::path path = [] {
        fs::path p = scratch.dir / "big.png";
        std::string bytes(links::kMaxPictureBytes, '\x5a');
        // Overwriting the first eight filler bytes with the PNG signature keeps the length at
        // exactly kMaxPictureBytes, which is also the size of the reference's buffer.
        bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
        // The temporary stream closes at the end of this statement, so the bytes are flushed
        // before the path is handed out.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }();
    return path;
}

// Built once in the same way as picture(): 40 folders of 50 files give the 2,000 entries. Two
// bytes of content are enough, since the reference walks the names and opens no file.
const fs::path& templates() {
    static Scratch scratch;
    static fs::path root = [] {
        fs::path r = scratch.dir / "templates";
        for (int c = 0; c < 40; ++c) {
            fs::path category = r / ("분류 " + std::to_string(c));
            // The first pass also creates the root, because create_directories makes missing
            // parents.
            fs::create_directories(category);
            for (int t = 0; t < 50; ++t)
                std::ofstream(category / ("서식 " + std::to_string(t) + ".hwpx")) << "PK";
        }
        return r;
    }();
    return root;
}

// The texts differ in form: upper-case scheme and host, dot segments, a mailto without a host, a
// user part, a scheme with no authority, and an IPv6 literal with a port.
const std::vector<std::string> kAddresses = {
    "https://example.com/a/b/c?q=1#top",
    "HTTP://Example.COM:8080/path/../other/./x?y=z",
    "mailto:someone@example.com?subject=hello&cc=other@example.com",
    "https://user@example.com/",
    "javascript:alert(1)",
    "https://[2001:db8::1]:443/index.html",
};

void linked_picture_ours(benchmark::State& state) {
    // Fetched before the loop, so writing the file on first use stays out of the measured time.
    const fs::path& path = picture();
    for (auto _ : state) {
        auto bytes = links::read_picture(path);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(links::kMaxPictureBytes));
}

void linked_picture_reference(benchmark::State& state) {
    const fs::path& path = picture();
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Allocated and zero-filled in each pass, so the reference figure includes the cost of a
        // fresh buffer.
        std::vector<std::uint8_t> bytes(links::kMaxPictureBytes);
        std::size_t used = 0;
        // read() may return fewer bytes than asked, so each call continues at `used` with the
        // space left. When the file fills the buffer exactly, the last call asks for zero bytes
        // and gets 0, which ends the loop.
        for (ssize_t n; (n = ::read(fd, bytes.data() + used, bytes.size() - used)) > 0;)
            used += static_cast<std::size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(links::kMaxPictureBytes));
}

void template_list_ours(benchmark::State& state) {
    const fs::path& root = templates();
    for (auto _ : state) {
        auto items = user_templates::list(root);
        benchmark::DoNotOptimize(items);
    }
}

void template_list_reference(benchmark::State& state) {
    const fs::path& root = templates();
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> items;
        // Entries under the root must be folders, because directory_iterator throws on a plain
        // file; templates() puts nothing else there.
        for (const auto& category : fs::directory_iterator(root))
            for (const auto& file : fs::directory_iterator(category.path()))
                items.emplace_back(category.path().filename(), file.path().stem());
        benchmark::DoNotOptimize(items);
    }
}

void address_check_ours(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& address : kAddresses) {
            auto url = links::checked_url(address, links::kHyperlinkSchemes);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAddresses.size()));
}

void address_check_reference(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& address : kAddresses) {
            core::glib::Owned<GUri, g_uri_unref> uri(
                g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr));
            // g_uri_parse returns null for a text it rejects, and g_uri_to_string needs a real
            // URI. The string it returns is newly allocated, so Freed releases it.
            if (uri) {
                core::glib::Freed<gchar> text(g_uri_to_string(uri.get()));
                benchmark::DoNotOptimize(text.get());
            }
        }
    }
    // Six addresses per iteration: 1,000 iterations count as 6,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAddresses.size()));
}

// The recent-documents commands on a data folder of their own, dispatched as
// the window dispatches them (a task pool as large as the program's).
struct RecentStore {
    // Member order matters: the dispatcher is built from the registry and the pool, so it follows
    // both and is destroyed before them. The folder comes first and is therefore removed last.
    Scratch scratch;
    file_io::GrantedPaths grants;
    file_io::OrderedWriters writers;
    ipc::Registry registry;
    core::TaskPool pool{{.name = "bench", .max_threads = 256}};
    ipc::Dispatcher dispatcher{registry, pool};
    RecentStore() { recent::register_commands(registry, scratch.dir, grants, writers); }

    // The number goes into the first path, so successive requests carry different lists: i = 7
    // gives a path ending in "/7.hwp". The second path stays the same.
    static ipc::Request write(int i) {
        ipc::Request request;
        request.name = "write_recent_documents";
        request.payload = core::Json{{"paths",
                                      {"brindle-cloud://acct-1/doc-2/" + std::to_string(i) + ".hwp",
                                       "brindle-cloud://acct-1/doc-3/report.hwpx"}}};
        return request;
    }
};

constexpr int kStoreWrites = 100;

void ordered_store_write_ours(benchmark::State& state) {
    RecentStore store;
    for (auto _ : state) {
        std::vector<std::future<ipc::Answer>> answers;
        for (int i = 0; i < kStoreWrites; ++i) {
            // Shared because the promise must outlive this pass of the loop: the responder's
            // lambda holds its own reference and fulfils it when the answer comes.
            auto promise = std::make_shared<std::promise<ipc::Answer>>();
            answers.push_back(promise->get_future());
            ipc::Request request = RecentStore::write(i);
            request.responder =
                ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
            store.dispatcher.invoke(request);
        }
        // Waiting for all 100 answers inside the iteration counts the finished writes in the
        // measured time and leaves none pending when the next batch starts or `store` is
        // destroyed.
        for (auto& answer : answers) benchmark::DoNotOptimize(answer.get());
    }
}

void ordered_store_write_reference(benchmark::State& state) {
    RecentStore store;
    for (auto _ : state) {
        // One iteration is again 100 writes, so the two figures compare directly, but here at most
        // one request is in flight.
        for (int i = 0; i < kStoreWrites; ++i)
            benchmark::DoNotOptimize(
                testing_support::dispatch_and_wait(store.dispatcher, RecentStore::write(i)));
    }
}

}  // namespace

BENCHMARK(linked_picture_ours)->Name("linked_picture_50mib/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(linked_picture_reference)
    ->Name("linked_picture_50mib/reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(template_list_ours)->Name("template_list_2000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(template_list_reference)
    ->Name("template_list_2000/reference")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(address_check_ours)->Name("address_check/ours");
BENCHMARK(address_check_reference)->Name("address_check/reference");
// Wall-clock time is used because the benchmark thread mostly waits for the pool, and its own
// processor time would miss that work.
BENCHMARK(ordered_store_write_ours)
    ->Name("ordered_store_write_100/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ordered_store_write_reference)
    ->Name("ordered_store_write_100/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
