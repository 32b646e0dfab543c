/*
 * The two ends of a one-shot exchange between this program and a second copy of itself. The host
 * side spawns the copy, sends a four-byte length followed by the input, and takes the output once
 * the copy has ended. The worker side reads that frame and writes its answer back. In the worker,
 * read_frame has to finish before start_watchdog is called: both read standard input, and the
 * watchdog would swallow a byte of the frame and end the process.
 */
#include "core/worker_process.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "core/child_process.hpp"
#include "core/runtime.hpp"

namespace core {

std::expected<Bytes, WorkerFailure> run_worker(const std::vector<std::string>& args,
                                               std::span<const std::uint8_t> input,
                                               std::stop_token stop,
                                               std::chrono::milliseconds limit) {
    // The frame's length field has 32 bits; a larger size would be cut by the cast below and
    // announce the wrong length.
    if (input.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(WorkerFailure::failed);
    // The running executable, through the link to it: the same program even
    // when an update has replaced the file since.
    auto child = Child::spawn(
        "/proc/self/exe", args,
        {.pipe_stdin = true, .pipe_stdout = true, .unset_env = {"MallocStackLogging"}});
    if (!child || !child->stdin_pipe() || !child->stdout_pipe())
        return std::unexpected(WorkerFailure::failed);

    const auto length = static_cast<std::uint32_t>(input.size());
    Bytes frame;
    frame.reserve(4 + input.size());
    // Low byte first, as read_frame expects: a length of 258 goes out as 2, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(std::uint8_t(length >> shift));
    frame.insert(frame.end(), input.begin(), input.end());

    auto limited = run_within(stop, limit, [&](std::stop_token limited_stop) {
        return exchange(*child, frame, limited_stop);
    });
    if (!limited.value) {
        child->kill();
        child->wait();
        child->close_pipes();
        // Asks the caller's own token, not the limited one, so a run that merely hit its time
        // limit counts as failed.
        return std::unexpected(stop.stop_requested() ? WorkerFailure::cancelled
                                                     : WorkerFailure::failed);
    }
    child->close_pipes();
    const int status = limited.value->status;
    // WEXITSTATUS means something only after a normal exit, hence the order. Output from a worker
    // that crashed or reported an error is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(WorkerFailure::failed);
    return std::move(limited.value->output);
}

namespace {

// Exactly `size` bytes from standard input, unbuffered.
bool read_exactly(std::uint8_t* out, std::size_t size) {
    // A pipe may deliver less than was asked for, so the loop continues behind what has arrived. A
    // size of 0 succeeds without reading, which lets an empty frame through.
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= std::size_t(got);
    }
    return true;
}

// Every result but an interrupted read ends the process. _exit skips destructors and exit
// handlers, which could otherwise run while the main thread is still working.
void watchdog() {
    std::uint8_t byte;
    ssize_t got;
    do {
        got = ::read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::_exit(0);
}

}  // namespace

std::expected<Bytes, FrameFailure> read_frame(std::uint32_t max_bytes) {
    std::uint8_t header[4];
    if (!read_exactly(header, sizeof header)) return std::unexpected(FrameFailure::broken);
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    // Tested before the buffer is allocated, so the announced length alone cannot cost more than
    // max_bytes.
    if (length > max_bytes) return std::unexpected(FrameFailure::too_large);
    Bytes input(length);
    if (!read_exactly(input.data(), input.size())) return std::unexpected(FrameFailure::broken);
    return input;
}

bool start_watchdog() {
    try {
        // Detached because nobody joins it; destroying a joinable std::thread would terminate the
        // program.
        std::thread(watchdog).detach();
        return true;
    } catch (...) {
        return false;
    }
}

bool limit_data(std::uint64_t ceiling) {
    rlimit now{};
    if (::getrlimit(RLIMIT_DATA, &now) != 0) return false;
    // An unprivileged process may not raise its hard limit, so a ceiling above it settles for the
    // hard limit.
    const rlim_t wanted = std::min<rlim_t>(rlim_t(ceiling), now.rlim_max);
    const rlimit lowered{wanted, wanted};
    return ::setrlimit(RLIMIT_DATA, &lowered) == 0;
}

bool write_stdout(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes = bytes.subspan(std::size_t(put));
    }
    return true;
}

}  // namespace core
