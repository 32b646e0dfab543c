// Text-recognition jobs: the page opens a job, downloads the models under
// it if they are missing, sends pictures to be recognised one at a time, and
// closes it. Closing a job, or a page load, cancels whatever of it still
// runs. One lock lets one recognition or download run at a time, first come,
// first served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

namespace ipc {
class Registry;
}
namespace core {
class TaskPool;
}

namespace ocr {

inline constexpr std::string_view kCancelledText = "글자 인식을 취소했습니다.";

// True when this process was started as the recognition worker and the
// worker has finished: the process then ends without a window.
bool run_worker_if_requested(int argc, char** argv);

// The time limits and the model service. Tests shorten the limits (test
// builds take them from the program's options).
struct Settings {
    std::chrono::milliseconds worker_limit{std::chrono::seconds(90)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::seconds read_timeout{30};
    std::chrono::milliseconds progress_interval{80};
    std::string service;  // the model service's address; "/ocr/v1/<name>" is appended
    std::optional<std::filesystem::path> ca_file;  // test builds only
};
Settings default_settings();

// The job table. A job's cancellation is a stop token: removing the job
// requests it. Thread-safe.
class Jobs {
  public:
    // Opens a job and answers its id.
    std::string open();
    // The job's cancellation, or kCancelledText for an unknown or closed job.
    core::Result<std::stop_token> cancellation(const std::string& id) const;
    // Closes the job, if it is open.
    void close(const std::string& id);
    // Cancels every job of the page: a page load starts over.
    void cancel_all();

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::stop_source> jobs_;
    std::uint32_t next_id_ = 1;
};

// The lock: places are given out in the order they are taken,
// and a wait for one's turn ends early when its stop token is requested.
class FifoLock {
  public:
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        ~Place();
        // Waits for this place's turn; false when `stop` came first (the
        // place is then given up).
        bool wait(std::stop_token stop);

      private:
        friend class FifoLock;
        Place(FifoLock* lock, std::uint64_t number) : lock_(lock), number_(number) {}
        FifoLock* lock_ = nullptr;
        std::uint64_t number_ = 0;
    };
    Place take();

  private:
    void leave(std::uint64_t number);
    std::mutex mutex_;
    std::condition_variable_any turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> left_;  // places given up before their turn
};

// Runs one recognition in a worker process (the running executable with
// `--ocr-worker`): the recognised text, or the sentence to show. Called with
// the lock held; returns only once the worker has ended and its pipes are
// closed.
core::Result<std::string> recognize_in_worker(const std::filesystem::path& models,
                                              std::span<const std::uint8_t> picture,
                                              std::stop_token job, const Settings& settings);

// What the recognition commands work on: the job table and the lock, kept
// for the program's life. The program has one (its App builds it); tests
// make their own.
struct Module {
    explicit Module(std::filesystem::path data_dir, Settings settings = default_settings())
        : data_dir(std::move(data_dir)), settings(std::move(settings)) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::filesystem::path data_dir;
    const Settings settings;
    Jobs jobs;
    FifoLock lock;
};

// Registers begin_picture_ocr, close_picture_ocr, recognize_text and
// download_picture_ocr.
void register_commands(ipc::Registry& registry, Module& module, core::TaskPool& blocking);

}  // namespace ocr
