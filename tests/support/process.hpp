// Runs a program of the build as a child process: feeds its standard input,
// collects its standard output lines and exit status. For tests that drive the
// real binaries (sorrel-invoke and peers).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace testing_support {

// The build's bin folder (SORREL_BIN_DIR, set by ctest).
std::filesystem::path bin_dir();

struct ProcessResult {
    int exit_status = -1;  // exit code, or 128 + signal
    std::vector<std::string> lines;
    std::string err;
    bool timed_out = false;
};

// Runs `program` with `args`, writes `input` to its standard input and closes
// it, and waits at most `timeout`.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::string& input,
                          std::chrono::seconds timeout = std::chrono::seconds(120),
                          const std::vector<std::string>& extra_env = {});

// Runs sorrel-invoke with one request per element of `requests`.
ProcessResult run_driver(const std::vector<std::string>& args,
                         const std::vector<core::Json>& requests,
                         std::chrono::seconds timeout = std::chrono::seconds(120),
                         const std::vector<std::string>& extra_env = {});

// A child whose standard input, output and error are pipes; this process
// holds their other ends.
struct PipedChild {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

// Starts `program` with `args` in this process's environment plus
// `extra_env`. From then on SIGPIPE is ignored, so writing to a child that
// has stopped reading fails the write instead of ending the test.
PipedChild spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {});

// Waits for `pid` to end: its exit code, or 128 + the signal that ended it.
int wait_exit_status(pid_t pid);

// A peer program run as a child until destroyed (then SIGTERM, and a wait
// for its end). It prints "listening PORT" once it accepts connections;
// anything else first throws std::runtime_error with `what` and that line.
class ListeningChild {
  public:
    ListeningChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& what, const std::vector<std::string>& extra_env = {});
    ~ListeningChild();
    ListeningChild(const ListeningChild&) = delete;
    ListeningChild& operator=(const ListeningChild&) = delete;

    int port() const { return port_; }

  private:
    void stop();

    PipedChild child_;
    int port_ = 0;
};

// The output lines parsed as JSON.
std::vector<core::Json> json_lines(const ProcessResult& result);

// A file under /proc read whole, or "" when the process has gone meanwhile:
// reading a vanished process's files fails with ESRCH, which a stream
// iterator would throw.
inline std::string read_proc_file(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) text.clear();
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return text;
}

// This process's memory figure `key` ("VmRSS:", "VmHWM:") in bytes. After
// writing "5" to /proc/self/clear_refs, VmHWM is the peak from then on.
inline std::uint64_t memory_figure(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// The live processes (zombies left out) whose command line names `needle`;
// with `parent`, only its children.
inline std::set<int> pids_naming(const std::string& needle, std::optional<int> parent = {}) {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_proc_file(entry.path() / "cmdline").find(needle) == std::string::npos) continue;
        const std::string stat = read_proc_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) continue;
        // After the name: the state, then the parent's pid.
        int ppid = 0;
        if (parent &&
            (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != *parent))
            continue;
        found.insert(std::stoi(name));
    }
    return found;
}

inline int processes_naming(const std::string& needle) {
    return int(pids_naming(needle).size());
}

// What `command` (run by /bin/sh) writes to its standard output; its wait
// status in `status` when asked for.
inline std::string shell_output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int ended = ::pclose(pipe);
    if (status) *status = ended;
    return out;
}

}  // namespace testing_support
