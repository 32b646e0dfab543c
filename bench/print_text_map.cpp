// Placing printed pages whose fonts' ToUnicode maps are as large as placing
// reads (8 MiB, compressed as WebKit compresses its streams):
//   - sixteen fonts sharing one map of 32767 control entries, 150 000 ranges
//     and other entries: the time the placing takes beside the 3 s goal;
//   - one font whose map is a few entries among one-character tokens: the
//     peak memory of the process that places it beside the 64 MiB goal.
// Usage:
//   print_text_map write FOLDER       writes FOLDER/shared.pdf and tokens.pdf
//   print_text_map time FILE [OUT]    "figure text_map_16_fonts_sharing_8MiB <ms> 3000 ms"
//   print_text_map peak FILE [OUT]    "figure text_map_8MiB_tokens_peak_memory <MiB> 64 MiB"
// OUT, given, receives the placed PDF (to compare builds). Peak memory is the
// process's, so each figure is measured in a process of its own.
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "print/print.hpp"
#include "support/printed_fonts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::kMapClosing;
using testing_support::kMapOpening;
using testing_support::Program;

constexpr std::size_t kMapBytes = std::size_t{8} << 20;

std::string deflated(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

std::string hex4(unsigned value) {
    char out[8];
    std::snprintf(out, sizeof out, "<%04X>", value);
    return out;
}

// Blocks of at most 100 lines as WebKit writes them, `keyword` opening and
// "end" + `keyword` closing each.
void blocks(std::string& out, const std::vector<std::string>& lines, const std::string& keyword) {
    for (std::size_t at = 0; at < lines.size(); at += 100) {
        const std::size_t end = std::min(lines.size(), at + 100);
        out += std::to_string(end - at) + " begin" + keyword + "\n";
        for (std::size_t i = at; i < end; ++i) out += lines[i];
        out += "end" + keyword + "\n";
    }
}

// Every glyph below 0x8000 given a control character, each of them mendable
// (the program reaches glyph g from U+4DFF + g alone); the codes above in
// ranges; then entries of a code already in a range up to 8 MiB.
std::string shared_page() {
    std::string map = kMapOpening;
    std::vector<std::string> lines;
    for (unsigned code = 1; code < 0x8000; ++code) lines.push_back(hex4(code) + " <0001>\n");
    blocks(map, lines, "bfchar");
    lines.assign(150000, "<8000> <FFFF> <0041>\n");
    blocks(map, lines, "bfrange");
    const std::string filler = "<8000> <0042>\n";
    lines.assign((kMapBytes - map.size() - kMapClosing.size()) / (filler.size() + 1) - 100, filler);
    blocks(map, lines, "bfchar");
    map += kMapClosing;
    const std::string program =
        testing_support::font_with(testing_support::format12({{0x4E00, 0x4E00 + 0x7FFE, 1}}), 10);
    // Fonts past the first keep an empty map of their own, which none names.
    std::vector<Program> programs(16, Program{program, "", "", ""});
    programs[0].map = deflated(map);
    programs[0].map_filter = " /Filter /FlateDecode";
    return testing_support::printed_page(programs, false, true);
}

// One space entry to mend among one-character tokens, 8 MiB in all.
std::string tokens_page() {
    std::string map = kMapOpening + "1 beginbfchar\n<0001> <0001>\nendbfchar\n";
    const std::size_t fill = kMapBytes - map.size() - kMapClosing.size();
    for (std::size_t i = 0; i + 2 <= fill; i += 2) map += "a\n";
    map.resize(kMapBytes - kMapClosing.size(), ' ');
    map += kMapClosing;
    Program font{
        testing_support::font_with(testing_support::format4(testing_support::kSpaceLikeNanum))};
    font.map = deflated(map);
    font.map_filter = " /Filter /FlateDecode";
    return testing_support::printed_page({font});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 3 ? argv[1] : "";
    if (mode == "write" && argc == 3) {
        testing_support::write_file(fs::path(argv[2]) / "shared.pdf", shared_page());
        testing_support::write_file(fs::path(argv[2]) / "tokens.pdf", tokens_page());
        return 0;
    }
    if ((mode != "time" && mode != "peak") || argc > 4) {
        std::fprintf(stderr, "usage: %s write FOLDER | time FILE [OUT] | peak FILE [OUT]\n",
                     argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto placed = print::place_printed(argv[2], {0, 0, 200, 60}, 1.0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!placed) {
        std::fprintf(stderr, "%s was not placed\n", argv[2]);
        return 1;
    }
    if (argc == 4)
        testing_support::write_file(argv[3], std::string(placed->begin(), placed->end()));
    if (mode == "time") {
        std::printf("figure text_map_16_fonts_sharing_8MiB %.0f 3000 ms\n", took.count());
    } else {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("figure text_map_8MiB_tokens_peak_memory %.1f 64 MiB\n",
                    static_cast<double>(usage.ru_maxrss) / 1024.0);  // ru_maxrss is KiB
    }
    return 0;
}
