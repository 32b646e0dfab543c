// The file benchmarks' document and work folder, and the physical floor of a
// save they are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace bench_support {

// A folder beside the benchmark binary, so on the build's disk and not a
// tmpfs: emptied when first used, removed when the program ends.
inline const std::filesystem::path& work_dir() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            auto exe = std::filesystem::read_symlink("/proc/self/exe");
            path = exe.parent_path() / (exe.filename().string() + ".tmp");
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

// kDocumentBytes of random bytes, made once.
inline const core::Bytes& document() {
    static const core::Bytes bytes = [] {
        core::Bytes out(kDocumentBytes);
        core::random_bytes(out);
        return out;
    }();
    return bytes;
}

// The document as a file, for the reference tools to read (from the page
// cache).
inline const std::filesystem::path& source_file() {
    static const std::filesystem::path path = [] {
        std::filesystem::path p = work_dir() / "source.bin";
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(document().data()), document().size());
        return p;
    }();
    return path;
}

// Each iteration processed one document.
inline void count_documents(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

// The physical floor of saving the document over an existing file on this
// disk: dd of the same bytes with conv=fsync, a rename over the target and a
// flush of the folder.
inline void save_floor(benchmark::State& state) {
    const std::filesystem::path target = work_dir() / "floor.hwp";
    const std::filesystem::path temp = work_dir() / ".floor.hwp.tmp";
    const std::string in = "if=" + source_file().string();
    run({"dd", in, "of=" + target.string(), "bs=4M", "conv=fsync", "status=none"});
    for (auto _ : state) {
        run({"dd", in, "of=" + temp.string(), "bs=4M", "conv=fsync", "status=none"});
        std::filesystem::rename(temp, target);
        flush_folder(work_dir());
    }
    count_documents(state);
}

}  // namespace bench_support
