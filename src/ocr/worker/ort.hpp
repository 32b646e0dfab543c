// ONNX Runtime, loaded at run time from the library beside the executable.
//
// No C header of the runtime is packaged anywhere the build can reach, so the
// few entry points the worker calls are declared here from the runtime's
// published C interface: a versioned table of plain C function pointers,
// reached through `OrtGetApiBase`. Every slot used lies in the table's frozen
// first block, so it holds for every release from 1.19 on. A wrong slot shows
// at once in the test that runs the real detection model.
//
// Thread: one worker thread owns the runtime and its sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ocr::worker {

struct OrtTable;

// The loaded library, its C interface and the process's one environment.
class Runtime {
  public:
    // Loads the library at `library` (an absolute path; no search path is
    // consulted), checks that its version is 1.19 or later and creates the
    // environment. Fails with a diagnostic line (never shown to the user).
    static core::Result<std::shared_ptr<Runtime>> load(const std::filesystem::path& library);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const OrtTable& table() const { return *table_; }
    void* env() const { return env_; }
    std::string version() const { return version_; }

  private:
    Runtime() = default;
    void* handle_ = nullptr;
    const OrtTable* table_ = nullptr;
    void* env_ = nullptr;
    std::string version_;
};

// The first output of one inference: its shape and its 32-bit floats.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// One model, created from bytes in memory: four intra-op threads, every graph
// optimisation, the CPU memory arena off.
class Session {
  public:
    static core::Result<Session> create(std::shared_ptr<Runtime> runtime,
                                        std::span<const std::uint8_t> model);
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Feeds `input` (a float tensor of `shape`, not copied) as the model's
    // first input and answers its first output, which must be 32-bit floats.
    core::Result<Tensor> run(std::span<float> input, std::span<const std::int64_t> shape) const;

  private:
    Session() = default;
    void reset();
    std::shared_ptr<Runtime> runtime_;
    void* session_ = nullptr;
    void* options_ = nullptr;
    std::string input_name_;
    std::string output_name_;
};

// The C interface's version the runtime's version string allows: the number
// between its first and second dot ("1.31.1" gives 31); 0 when there is none.
unsigned minor_version(const char* version);

}  // namespace ocr::worker
