// Child processes: started with posix_spawn and an argument vector (never a
// shell), their standard streams piped or sent to the null device, and one
// exchange over the pipes that a stop token can cut short at any wait.
//
// A Child owns its process: dropped while the process still runs, it kills
// it (SIGKILL) and reaps it, so no caller leaves a process or a zombie
// behind. The child gets descriptors 0, 1 and 2 and no other, whatever the
// rest of this process left open.
//
// Thread: a Child is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace core {

struct SpawnOptions {
    // Pipes to this process; a stream not piped is the null device.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // Variables of this process's environment the child does not get.
    std::vector<std::string> unset_env;
    // Variables the child gets on top, each replacing an inherited one of
    // the same name, in this order.
    std::vector<std::pair<std::string, std::string>> set_env;
    // The child's working folder; empty: this process's.
    std::filesystem::path working_dir;
    // Dropped while running, the process is killed and reaped by a thread of
    // its own rather than the dropping one.
    bool reap_in_background = false;
};

class Child {
  public:
    // Starts `program` (a path, not looked up) with `args` after argv[0],
    // which is `program` itself.
    static Result<Child> spawn(const std::filesystem::path& program,
                               const std::vector<std::string>& args, const SpawnOptions& options);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }
    // Closes this side's ends of every pipe.
    void close_pipes();

    // Sends SIGKILL; true when the signal was delivered (the process had not
    // been reaped).
    bool kill();
    // Waits for the process to end: its wait status (as waitpid gives it),
    // or nullopt when `stop` was requested first (the process then runs on).
    std::optional<int> wait(std::stop_token stop = {});
    bool reaped() const { return pid_ < 0; }

  private:
    Child() = default;
    void reset();
    pid_t pid_ = -1;
    bool reap_in_background_ = false;
    UniqueFd pidfd_;
    UniqueFd in_, out_, err_;
};

// The outcome of one exchange.
struct Exchanged {
    Bytes output;  // everything the child wrote to standard output
    int status;    // its wait status
};
enum class ExchangeFailure { cancelled, io };

// Writes `input` to the child's standard input, reads its standard output
// to the end (draining standard error, if piped, on the way) and waits for
// it to exit, keeping standard input open all along. Stops as soon as
// `stop` is requested, leaving the child running (the caller kills it).
// The child needs piped standard input and output.
std::expected<Exchanged, ExchangeFailure> exchange(Child& child,
                                                   std::span<const std::uint8_t> input,
                                                   std::stop_token stop);

}  // namespace core
