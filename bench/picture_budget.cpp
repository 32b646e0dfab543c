// What pictures of the whole pixel budget cost: in the program (the codec's
// decode, each in its own child so one peak never hides another), in the
// recognition worker (its peak private data, sampled, against its ceiling),
// and how long a progressive JPEG repeating its scans holds a conversion.
// Prints figure lines for bench/run:
//   "figure <name> <value> <reference> <unit> [outcome]",
// each against what bounds it: a decode against the full-size picture at
// the budget (4 bytes a pixel), the worker against its data ceiling, the
// conversion of 2000 repeated scans against 2000 ms, and the one stopped
// 300 ms in against 1300 ms from its start (the stop and a second). The
// outcome (refused or converted, the worker's answer) follows the unit.
// Usage: picture_budget <program> <model folder>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/codec.hpp"
#include "media/media.hpp"
#include "ocr/worker/worker.hpp"
#include "support/hostile_pictures.hpp"
#include "support/ocr_worker.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident growth (MiB) of `work` in a child; -1 when it failed.
double peak_in_child(const std::function<bool()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const bool ok = work();
        getrusage(RUSAGE_SELF, &after);
        const double peak = ok ? double(after.ru_maxrss - before.ru_maxrss) / 1024.0 : -1;
        (void)!write(fds[1], &peak, sizeof peak);
        _exit(0);
    }
    close(fds[1]);
    double peak = -1;
    (void)!read(fds[0], &peak, sizeof peak);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return peak;
}

std::uint64_t data_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) / 1024;
    return 0;
}

// One worker run: its peak private data (MiB, sampled every 2 ms) and its
// reply.
std::pair<std::uint64_t, std::string> worker_run(const char* program, const char* models,
                                                 const std::string& picture) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {0, "no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string switch_arg = "--ocr-worker", folder = models, path = program;
    char* argv[] = {path.data(), switch_arg.data(), folder.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    std::thread writer([&] {
        const std::string frame = testing_support::ocr_frame(picture);
        (void)!write(in[1], frame.data(), frame.size());
    });
    std::uint64_t peak = 0;
    std::string reply;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
            reply.append(buffer, got);
    });
    for (int status = 0; waitpid(pid, &status, WNOHANG) == 0;) {
        peak = std::max(peak, data_of(pid));
        if (!reply.empty()) close(in[1]), in[1] = -1;  // the worker then ends
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.join();
    reader.join();
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    return {peak, reply.substr(0, 12)};
}

std::string webp_blank(int side) {
    std::vector<std::uint8_t> rgb(std::size_t(side) * side * 3, 0xFF);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), side, side, side * 3, &encoded);
    std::string out(reinterpret_cast<char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace testing_support;
    const int side = 10000;  // 10000 × 10000: the whole budget
    struct Picture {
        const char* name;
        std::string bytes;
    };
    const std::vector<Picture> pictures = {
        {"jpeg", jpeg_announcing(jpeg_of(16, 16, false), side, side)},
        {"jpeg_progressive", jpeg_announcing(jpeg_of(16, 16, true), side, side)},
        {"png_rgba8", png_of_rows(side, side, 8, 6,
                                  [](std::uint32_t, std::string& row) {
                                      for (std::size_t x = 3; x < row.size(); x += 4)
                                          row[x] = char(0xFF);
                                  })},
        {"png_rgba16_interlaced", png_interlaced_blank(side, side, 16, 6)},
        {"gif", gif_announcing(side, side)},
        {"bmp", bmp_announcing(side, side)},
        {"tiff", tiff_announcing(side, side)},
        {"webp", webp_blank(side)},
    };
    const double full_picture = double(media::kPixelBudget) * 4 / (1 << 20);
    for (const auto& p : pictures) {
        const double peak = peak_in_child([&] { return bool(media::decode(span_of(p.bytes))); });
        std::printf("figure program_decode_%s_peak %.0f %.0f MiB\n", p.name, peak, full_picture);
        std::fflush(stdout);
    }

    // A progressive JPEG of the whole budget repeating its last scan: refused
    // once past the scan limit, or ended by its command's stop.
    const std::string scans =
        jpeg_repeating_scans(jpeg_announcing(jpeg_of(16, 16, true), side, side), 2000);
    auto start = Clock::now();
    auto converted = media::picture_bytes(core::Bytes(scans.begin(), scans.end()));
    std::printf("figure conversion_2000_scans %.0f 2000 ms %s\n", millis_since(start),
                converted ? "converted" : "refused");
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    start = Clock::now();
    Clock::time_point stopped_at;
    converted = media::picture_bytes(core::Bytes(scans.begin(), scans.end()), stop.get_token());
    const double total = millis_since(start);
    stopper.join();
    std::printf("figure conversion_stopped_after_300ms %.0f 1300 ms %s\n", total,
                converted ? "converted" : "refused");
    std::fflush(stdout);

    if (argc < 3) return 0;
    const auto ceiling = static_cast<unsigned long long>(ocr::worker::kDataCeiling >> 20);
    auto worker_figure = [&](const char* name, const std::string& picture) {
        auto [peak, reply] = worker_run(argv[1], argv[2], picture);
        std::printf("figure worker_%s_peak_data %llu %llu MiB %s\n", name,
                    static_cast<unsigned long long>(peak), ceiling, reply.c_str());
        std::fflush(stdout);
    };
    for (const auto& p : pictures) worker_figure(p.name, p.bytes);
    worker_figure("a4_text_page", a4_page_png());
    return 0;
}
