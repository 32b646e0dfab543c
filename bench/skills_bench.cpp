// The skills store beside the bare file work it does:
//   skills_list_50: list_skills' store work (lock, recovery, walk of every
//     skill, SKILL.md read, answer JSON) on an account of 50 skills at the
//     limits (64 files, 2 MiB, three folder levels each) against reading
//     every file of the same tree in a plain loop;
//   skills_replace_2mib: replacing a 2 MiB skill through the staging folder
//     and its renames against writing the same files into a fresh folder and
//     renaming it into place with the same flushes (each file, each folder,
//     the parent after the rename).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "file_io/replace.hpp"
#include "skills/store.hpp"
#include "skills/write.hpp"

namespace fs = std::filesystem;

namespace {

using bench_support::Scratch;

// 64 files of 32 KiB (2 MiB in all), spread over three folder levels.
skills::FileSet skill_at_the_limits() {
    skills::FileSet out;
    const std::uint64_t each = skills::kMaxSkillBytes / skills::kMaxFiles;
    out.emplace("SKILL.md", core::Bytes(each, '#'));
    for (std::size_t i = 1; i < skills::kMaxFiles; ++i) {
        std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "refs/" : "refs/api/v1/";
        out.emplace(folder + "f" + std::to_string(i) + ".md", core::Bytes(each, 'x'));
    }
    return out;
}

const fs::path& data_dir() {
    static Scratch scratch;
    static fs::path data = [] {
        fs::path skills = scratch.dir / "accounts" / "a1" / "skills";
        auto files = skill_at_the_limits();
        for (int i = 0; i < 50; ++i)
            if (!skills::write_files(skills, "skill-" + std::to_string(i), files, false))
                throw std::runtime_error("fixture");
        return scratch.dir;
    }();
    return data;
}

void list_ours(benchmark::State& state) {
    const fs::path& data = data_dir();
    for (auto _ : state) {
        core::Json answer = core::Json::array();
        {
            auto lock = skills::locked_skills(data, "a1", std::stop_token{});
            for (const auto& skill : skills::list(lock->skills)) answer.push_back(to_json(skill));
        }
        if (answer.size() != 50) state.SkipWithError("skills missing");
        benchmark::DoNotOptimize(answer);
    }
}

std::size_t read_tree(const fs::path& folder, std::vector<char>& buffer) {
    std::size_t total = 0;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = folder / name;
        if (entry->d_type == DT_DIR) {
            total += read_tree(path, buffer);
            continue;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
        ::close(fd);
    }
    ::closedir(dir);
    return total;
}

void list_reference(benchmark::State& state) {
    const fs::path skills = data_dir() / "accounts" / "a1" / "skills";
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) benchmark::DoNotOptimize(read_tree(skills, buffer));
}

void replace_ours(benchmark::State& state) {
    Scratch scratch;
    const auto files = skill_at_the_limits();
    for (auto _ : state) {
        if (!skills::write_files(scratch.dir, "pdf", files, false))
            state.SkipWithError("write failed");
    }
}

void replace_reference(benchmark::State& state) {
    Scratch scratch;
    const auto files = skill_at_the_limits();
    const fs::path fresh = scratch.dir / "fresh";
    const fs::path target = scratch.dir / "pdf";
    for (auto _ : state) {
        std::vector<fs::path> folders{fresh};
        fs::create_directory(fresh);
        for (const auto& [path, bytes] : files) {
            fs::path file = fresh / path;
            if (fs::create_directories(file.parent_path())) folders.push_back(file.parent_path());
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            (void)file_io::write_all(fd, bytes);
            ::fsync(fd);
            ::close(fd);
        }
        for (const fs::path& folder : folders) bench_support::flush_folder(folder);
        fs::remove_all(target);
        fs::rename(fresh, target);
        bench_support::flush_folder(scratch.dir);
    }
}

}  // namespace

BENCHMARK(list_ours)->Name("skills_list_50/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(list_reference)->Name("skills_list_50/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(replace_ours)->Name("skills_replace_2mib/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(replace_reference)->Name("skills_replace_2mib/reference")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
