// One A4 page at 150 dpi (1240 × 1754) of printed text, recognised by our
// worker process and by the reference (@gutenye/ocr-node on the same models
// and ONNX Runtime), each a fresh process per page as the program runs it.
// Prints wall time and peak resident memory of each, medians of three runs.
//
// usage: ocr_page WORKER MODELS REFERENCE_SCRIPT SCRATCH_FOLDER
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ocr_worker.hpp"
#include "support/process.hpp"

namespace {

struct Sample {
    double ms;
    double rss_mib;
};

// Starts `argv`, feeds `input` to its standard input and keeps it open until
// its output has ended, then reaps it with its resource use.
Sample measure(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    const auto start = std::chrono::steady_clock::now();
    auto child = testing_support::spawn_piped(argv[0], args);
    std::size_t written = 0;
    while (written < input.size()) {
        ssize_t put = ::write(child.in, input.data() + written, input.size() - written);
        if (put <= 0) break;
        written += std::size_t(put);
    }
    char buffer[4096];
    while (::read(child.out, buffer, sizeof buffer) > 0) {
    }
    ::close(child.in);
    ::close(child.out);
    ::close(child.err);
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(),
            double(usage.ru_maxrss) / 1024.0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: ocr_page WORKER MODELS REFERENCE_SCRIPT SCRATCH_FOLDER\n");
        return 2;
    }
    const std::string png = testing_support::a4_page_png();
    const std::filesystem::path page = std::filesystem::path(argv[4]) / "page.png";
    std::ofstream(page, std::ios::binary) << png;

    std::vector<double> ours_ms, ours_rss, ref_ms, ref_rss;
    for (int run = 0; run < 3; ++run) {
        Sample ours = measure({argv[1], "--ocr-worker", argv[2]}, testing_support::ocr_frame(png));
        Sample ref = measure({"/usr/bin/env", "node", argv[3], page.string()}, "");
        ours_ms.push_back(ours.ms), ours_rss.push_back(ours.rss_mib);
        ref_ms.push_back(ref.ms), ref_rss.push_back(ref.rss_mib);
    }
    std::printf("figure ocr_page_recognition %.1f %.1f ms\n", median(ours_ms), median(ref_ms));
    std::printf("figure ocr_page_peak_rss %.1f %.1f MiB\n", median(ours_rss), median(ref_rss));
}
