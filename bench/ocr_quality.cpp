// Recognition quality on pictures rendered here (faces, sizes, a turn,
// noise, low contrast, light on dark, a table), read by our worker and by
// the reference (@gutenye/ocr-node on the same models and ONNX Runtime),
// each a fresh process per picture as the program runs it.
//
// Two figures per side, over the whole set:
//   characters right: 1 − edit distance / length, with all white space
//     removed from both texts, summed over the pictures;
//   word gaps kept: of the truth's spaces between two words, those whose
//     neighbouring characters come back with white space between them.
// Plus the time for the whole set. Per-picture results go to standard error.
//
// usage: ocr_quality WORKER MODELS REFERENCE_SCRIPT SCRATCH_FOLDER
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/ocr_worker.hpp"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// A text without its white space, and for each kept character whether white
// space came before it.
struct Squeezed {
    std::string chars;
    std::vector<bool> space_before;
};

Squeezed squeeze(const std::string& text) {
    Squeezed out;
    bool space = false;
    for (char c : text) {
        if (is_space(c)) {
            space = true;
            continue;
        }
        out.chars += c;
        out.space_before.push_back(space);
        space = false;
    }
    return out;
}

struct Score {
    std::size_t chars = 0, chars_right = 0, gaps = 0, gaps_kept = 0;
};

// Aligns the two squeezed texts by edit distance and counts.
Score score(const std::string& truth_text, const std::string& read_text) {
    const Squeezed truth = squeeze(truth_text), read = squeeze(read_text);
    const std::size_t n = truth.chars.size(), m = read.chars.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (truth.chars[i - 1] != read.chars[j - 1])});
    // Where each truth character went (a match or a substitution), or none.
    std::vector<long> where(n, -1);
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        if (i > 0 && j > 0 &&
            d[i][j] == d[i - 1][j - 1] + (truth.chars[i - 1] != read.chars[j - 1])) {
            where[i - 1] = long(j - 1);
            --i, --j;
        } else if (i > 0 && d[i][j] == d[i - 1][j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    Score s;
    s.chars = n;
    s.chars_right = n - std::min(n, d[n][m]);
    for (std::size_t i = 1; i < n; ++i) {
        if (!truth.space_before[i]) continue;
        ++s.gaps;
        if (where[i - 1] < 0 || where[i] < 0 || where[i] <= where[i - 1]) continue;
        bool kept = false;
        for (long j = where[i - 1] + 1; j <= where[i]; ++j) kept = kept || read.space_before[j];
        s.gaps_kept += kept;
    }
    return s;
}

std::string worker_text(const std::string& reply) {
    auto json = core::parse_json(reply);
    if (!json || !json->is_object() || !json->contains("Ok")) return {};
    return (*json)["Ok"].get<std::string>();
}

double percent(std::size_t part, std::size_t whole) {
    return whole ? 100.0 * double(part) / double(whole) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: ocr_quality WORKER MODELS REFERENCE_SCRIPT SCRATCH_FOLDER\n");
        return 2;
    }
    Score ours, ref;
    double ours_ms = 0, ref_ms = 0;
    int index = 0;
    for (const auto& picture : testing_support::text_pictures()) {
        const auto path =
            std::filesystem::path(argv[4]) / ("picture" + std::to_string(index++) + ".png");
        std::ofstream(path, std::ios::binary) << picture.png;

        auto start = std::chrono::steady_clock::now();
        const std::string our_text =
            worker_text(testing_support::run_worker(argv[1], {"--ocr-worker", argv[2]},
                                                    testing_support::ocr_frame(picture.png))
                            .out);
        auto middle = std::chrono::steady_clock::now();
        const std::string ref_text =
            testing_support::run_worker("/usr/bin/env", {"node", argv[3], path.string()}, "").out;
        auto end = std::chrono::steady_clock::now();
        ours_ms += std::chrono::duration<double, std::milli>(middle - start).count();
        ref_ms += std::chrono::duration<double, std::milli>(end - middle).count();

        const Score a = score(picture.truth, our_text), b = score(picture.truth, ref_text);
        for (auto [total, one] : {std::pair{&ours, a}, std::pair{&ref, b}}) {
            total->chars += one.chars, total->chars_right += one.chars_right;
            total->gaps += one.gaps, total->gaps_kept += one.gaps_kept;
        }
        std::fprintf(stderr, "%-14s chars %3zu/%3zu %3zu/%3zu  gaps %2zu/%2zu %2zu/%2zu\n",
                     picture.name.c_str(), a.chars_right, a.chars, b.chars_right, b.chars,
                     a.gaps_kept, a.gaps, b.gaps_kept, b.gaps);
        std::fprintf(stderr, "  ours: %s\n  port: %s\n", our_text.c_str(), ref_text.c_str());
    }
    std::printf("figure ocr_quality_chars_right %.1f %.1f %%\n",
                percent(ours.chars_right, ours.chars), percent(ref.chars_right, ref.chars));
    std::printf("figure ocr_quality_gaps_kept %.1f %.1f %%\n", percent(ours.gaps_kept, ours.gaps),
                percent(ref.gaps_kept, ref.gaps));
    std::printf("figure ocr_quality_time %.1f %.1f ms\n", ours_ms, ref_ms);
}
