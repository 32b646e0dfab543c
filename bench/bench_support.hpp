// What the benchmark programs share beyond Google Benchmark: the document
// size of the file benchmarks, running the reference tools, and the frame of
// the programs that print one peak-memory figure.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.hpp"

extern char** environ;

namespace bench_support {

// The document the file benchmarks save and read.
inline constexpr std::size_t kDocumentBytes = 50 << 20;

// Runs `args` (the program found on PATH) and waits for it; throws unless it
// exits 0. With `out`, its standard output goes to that file.
inline void run(std::vector<std::string> args, const char* out = nullptr) {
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

// A fresh folder under the system's temporary folder, removed with what it
// holds at scope end.
struct Scratch {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorrel-bench-" + core::random_hex(6));
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline void flush_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
}

// The frame of a program that prints the peak memory of one save. Its one
// argument is the folder to write in, on the disk to measure; `save` gets
// FOLDER/peak.hwp and answers whether the save went through. The file and its
// backup are removed before the line for bench/run is printed:
// "figure <figure> <peak MiB> <document MiB> MiB".
inline int measure_save_peak(int argc, char** argv, const char* figure,
                             const std::function<bool(const std::filesystem::path&)>& save) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::filesystem::path target = folder / "peak.hwp";
    if (!save(target)) return 1;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::remove(folder / "peak.bak", ec);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is KiB
    std::printf("figure %s %.1f %.1f MiB\n", figure, peak_mib,
                static_cast<double>(kDocumentBytes) / (1 << 20));
    return 0;
}

}  // namespace bench_support
