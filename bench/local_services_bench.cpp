// Local document services beside the bare work they wrap:
//   linked_picture_50mib: reading a 50 MiB linked picture with every check
//     (descriptor status, size limit, signature) against a plain read() loop;
//   template_list_2000: listing 40 categories of 50 templates with the name
//     rule on each entry against a bare walk of the same folders;
//   address_check: parsing and checking link addresses against GLib's
//     RFC 3986 parser on the same texts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "links/links.hpp"
#include "user_templates/user_templates.hpp"

namespace fs = std::filesystem;

namespace {

using bench_support::Scratch;

const fs::path& picture() {
    static Scratch scratch;
    static fs::path path = [] {
        fs::path p = scratch.dir / "big.png";
        std::string bytes(links::kMaxPictureBytes, '\x5a');
        bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }();
    return path;
}

const fs::path& templates() {
    static Scratch scratch;
    static fs::path root = [] {
        fs::path r = scratch.dir / "templates";
        for (int c = 0; c < 40; ++c) {
            fs::path category = r / ("분류 " + std::to_string(c));
            fs::create_directories(category);
            for (int t = 0; t < 50; ++t)
                std::ofstream(category / ("서식 " + std::to_string(t) + ".hwpx")) << "PK";
        }
        return r;
    }();
    return root;
}

const std::vector<std::string> kAddresses = {
    "https://example.com/a/b/c?q=1#top",
    "HTTP://Example.COM:8080/path/../other/./x?y=z",
    "mailto:someone@example.com?subject=hello&cc=other@example.com",
    "https://user@example.com/",
    "javascript:alert(1)",
    "https://[2001:db8::1]:443/index.html",
};

void linked_picture_ours(benchmark::State& state) {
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
        std::vector<std::uint8_t> bytes(links::kMaxPictureBytes);
        std::size_t used = 0;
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
            GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
            if (uri) {
                gchar* text = g_uri_to_string(uri);
                benchmark::DoNotOptimize(text);
                g_free(text);
                g_uri_unref(uri);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAddresses.size()));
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

BENCHMARK_MAIN();
