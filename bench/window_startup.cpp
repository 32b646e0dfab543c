// Start-up of the window program beside a bare WebKitGTK window that loads
// the same page: the time from starting the process to the first frames of
// the shown page, and the memory of the process and its WebKit helpers at
// that moment (proportional set size, so shared pages count once). Each side
// runs five times on a desktop of its own; the medians are printed as
// "figure <name> <ours> <reference> <unit>" lines for bench/run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/program.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

// The proportional set size of `root` and every process below it, in kB.
long tree_pss_kb(pid_t root) {
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string line = testing_support::read_proc_file(entry.path() / "stat");
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == tree[i]) tree.push_back(std::stoi(name));
        }
    }
    long total = 0;
    for (pid_t pid : tree) {
        std::istringstream rollup(
            testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
    }
    return total;
}

struct Sample {
    double ms;
    double mb;
};

Sample ours() {
    testing_support::TempDir home;
    window_testing::Session session(home.path());
    auto start = Clock::now();
    window_testing::Program program(session, {});
    // Once the page is ready the window shows (its bounds were restored
    // long before); the page draws only then, two frames after that.
    if (!program.page_ready()) throw std::runtime_error("never ready: " + program.log());
    auto drawn = program.eval(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return true;");
    if (!drawn) throw std::runtime_error("never drawn: " + drawn.error());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double mb = tree_pss_kb(program.process().pid()) / 1024.0;
    program.process().signal(SIGTERM);
    program.process().wait(30s);
    return {ms, mb};
}

Sample bare() {
    testing_support::TempDir home;
    window_testing::Session session(home.path());
    fs::path log = home.path() / "bare.log";
    auto start = Clock::now();
    window_testing::Child child(
        {(testing_support::bin_dir().parent_path() / "bench" / "bare_window").string()},
        session.environment(), {}, log);
    while (testing_support::read_file(log).find("frame") == std::string::npos) {
        if (Clock::now() - start > 60s) throw std::runtime_error("the bare window never drew");
        std::this_thread::sleep_for(2ms);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double mb = tree_pss_kb(child.pid()) / 1024.0;
    return {ms, mb};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_startup <build bin folder>\n");
        return 2;
    }
    setenv("SORREL_BIN_DIR", argv[1], 1);
    std::vector<double> our_ms, our_mb, bare_ms, bare_mb;
    for (int i = 0; i < kRuns; ++i) {
        Sample a = ours(), b = bare();
        std::fprintf(stderr, "run %d: ours %.0f ms %.1f MB, bare %.0f ms %.1f MB\n", i, a.ms, a.mb,
                     b.ms, b.mb);
        our_ms.push_back(a.ms);
        our_mb.push_back(a.mb);
        bare_ms.push_back(b.ms);
        bare_mb.push_back(b.mb);
    }
    std::printf("figure window_start_to_first_frame %.0f %.0f ms\n", median(our_ms),
                median(bare_ms));
    std::printf("figure window_memory_pss %.1f %.1f MB\n", median(our_mb), median(bare_mb));
    return 0;
}
