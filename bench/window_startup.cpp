// Start-up of the window program beside a bare WebKitGTK window that loads
// the same page: the time from starting the process to the first frames of
// the shown page, and the memory of the process and its WebKit helpers at
// that moment (proportional set size, so shared pages count once), and the
// processor time the program's own process spent until then, which a loaded
// machine stretches far less than the elapsed time. Each side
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

// User and system time of `pid` so far, in ms (all its threads).
double cpu_ms(pid_t pid) {
    const std::string line =
        testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;
    long user = 0, system = 0;
    rest >> user >> system;
    return 1000.0 * static_cast<double>(user + system) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
    double ms;
    double mb;
    double cpu;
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
    double cpu = cpu_ms(program.process().pid());
    double mb = tree_pss_kb(program.process().pid()) / 1024.0;
    program.process().signal(SIGTERM);
    program.process().wait(30s);
    return {ms, mb, cpu};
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
    double cpu = cpu_ms(child.pid());
    double mb = tree_pss_kb(child.pid()) / 1024.0;
    return {ms, mb, cpu};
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
    std::vector<double> our_ms, our_mb, our_cpu, bare_ms, bare_mb, bare_cpu;
    for (int i = 0; i < kRuns; ++i) {
        Sample a = ours(), b = bare();
        std::fprintf(stderr,
                     "run %d: ours %.0f ms %.1f MB %.0f ms CPU, bare %.0f ms %.1f MB %.0f ms CPU\n",
                     i, a.ms, a.mb, a.cpu, b.ms, b.mb, b.cpu);
        our_ms.push_back(a.ms);
        our_mb.push_back(a.mb);
        bare_ms.push_back(b.ms);
        bare_mb.push_back(b.mb);
        our_cpu.push_back(a.cpu);
        bare_cpu.push_back(b.cpu);
    }
    std::printf("figure window_start_to_first_frame %.0f %.0f ms\n", median(our_ms),
                median(bare_ms));
    std::printf("figure window_memory_pss %.1f %.1f MB\n", median(our_mb), median(bare_mb));
    std::printf("figure window_cpu_to_first_frame %.0f %.0f ms\n", median(our_cpu),
                median(bare_cpu));
    return 0;
}
