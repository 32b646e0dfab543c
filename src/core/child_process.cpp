/*
 * Starts a program with posix_spawn, trades bytes with it over pipes and sees to its killing and
 * reaping. spawn prepares the streams, arguments and environment, then hands this side's pipe ends
 * and a pidfd to the Child. exchange drives those pipes from one poll loop and finishes with wait.
 * The methods share pid_: positive while there is a process to reap, -1 once it is reaped, moved
 * away or left to a background thread, so that a later kill or wait does nothing. Stop requests
 * reach the polls through the descriptor of a StopWake.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "core/stop.hpp"

extern char** environ;

namespace core {

namespace {

// Gives -1 on failure, so kill and wait test pidfd_ before they use it and otherwise work by pid.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Pipe ends for a child: its end is dup'ed onto the stream, ours stays
// close-on-exec.
struct Pipe {
    UniqueFd read, write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

}  // namespace

Result<Child> Child::spawn(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const SpawnOptions& options) {
    // These locals own both ends of each pipe. This side's ends move into the Child below; the
    // child's ends close here on return, without which reading its output would never reach
    // end-of-file.
    Pipe in, out, err;
    if ((options.pipe_stdin && !in.open()) || (options.pipe_stdout && !out.open()) ||
        (options.pipe_stderr && !err.open()))
        return fail_os(errno, "create a pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added. dup2 leaves the copy on the target
    // open across exec, while the original pipe end is close-on-exec.
    auto stream = [&](Pipe& pipe, bool piped, bool child_reads, int target) {
        if (piped) {
            posix_spawn_file_actions_adddup2(
                &actions, child_reads ? pipe.read.get() : pipe.write.get(), target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             child_reads ? O_RDONLY : O_WRONLY, 0);
        }
    };
    stream(in, options.pipe_stdin, true, STDIN_FILENO);
    stream(out, options.pipe_stdout, false, STDOUT_FILENO);
    stream(err, options.pipe_stderr, false, STDERR_FILENO);
    // Some descriptors are opened by libraries without close-on-exec (libcurl's
    // connection sockets and its wake-up socket pair): the child gets none of
    // them, only its three streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The folder changes before the program is executed, so a relative program path is resolved
    // from working_dir.
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers are taken only after argv_text is complete: a growing vector moves its strings
    // and would leave earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The '=' check keeps a name from matching a longer one: "PATH" matches "PATH=/bin" but not
    // "PATHS=/bin". The size test comes first so that the index stays inside the entry.
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Variables about to be set are dropped here too; otherwise the child would find two
        // entries of the same name.
        const bool dropped =
            std::any_of(options.unset_env.begin(), options.unset_env.end(),
                        [&](const std::string& name) { return named(entry, name); }) ||
            std::any_of(options.set_env.begin(), options.set_env.end(),
                        [&](const auto& pair) { return named(entry, pair.first); });
        if (!dropped) envp.push_back(*e);
    }
    // Owns the "name=value" texts that envp points to, so it has to live until posix_spawn
    // returns. The inherited entries point straight into environ.
    std::vector<std::string> added;
    added.reserve(options.set_env.size());
    for (const auto& [name, value] : options.set_env) added.push_back(name + "=" + value);
    for (auto& entry : added) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A child that goes away while we write to it must show up as EPIPE on
    // that write, not end this process; the child itself starts with the
    // default action again.
    static std::once_flag ignore_sigpipe;
    // Changes the whole process, once: from the first spawn on, SIGPIPE is ignored in every
    // thread. An ignored signal stays ignored across exec, hence the reset through the spawn
    // attributes.
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    Child child;
    const int rc = ::posix_spawn(&child.pid_, program.c_str(), &actions, &attributes, argv.data(),
                                 envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself. pid_ goes back to -1 because its content is
    // unspecified after a failure, and the destructor of child would otherwise signal and wait for
    // whatever it held.
    if (rc != 0) {
        child.pid_ = -1;
        return fail_os(rc, "start " + program.filename().string());
    }
    child.pidfd_.reset(open_pidfd(child.pid_));
    child.reap_in_background_ = options.reap_in_background;
    child.in_ = std::move(in.write);
    child.out_ = std::move(out.read);
    child.err_ = std::move(err.read);
    return child;
}

// The source is left with pid_ -1, so its destructor neither kills nor reaps the process that now
// belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reap_in_background_(other.reap_in_background_),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

// A process already held here is killed and handed over for reaping before the new one is taken
// in.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = std::exchange(other.pid_, -1);
        reap_in_background_ = other.reap_in_background_;
        pidfd_ = std::move(other.pidfd_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() {
    reset();
}

// The order matters: the kill comes before the wait, which would otherwise last as long as the
// process cares to run, and the pidfd closes last because kill sends through it.
void Child::reset() {
    close_pipes();
    if (pid_ > 0) {
        kill();
        if (reap_in_background_) {
            // Nobody waits for the status; the thread only keeps the
            // process from lingering as a zombie.
            std::thread([pid = std::exchange(pid_, -1)] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } else {
            wait();
        }
    }
    pidfd_.reset();
}

void Child::close_pipes() {
    in_.reset();
    out_.reset();
    err_.reset();
}

bool Child::kill() {
    // Guards more than a lost process: kill(-1) would signal every process this one may signal.
    if (pid_ <= 0) return false;
    // Through the pidfd when there is one: it cannot hit a recycled pid.
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
    return ::kill(pid_, SIGKILL) == 0;
}

// Works in two steps when a stop is possible: poll until the pidfd turns readable, which happens
// when the process ends, then collect the status with waitpid. The poll itself reaps nothing.
std::optional<int> Child::wait(std::stop_token stop) {
    if (pid_ <= 0) return std::nullopt;
    if (stop.stop_possible() && pidfd_) {
        StopWake wake(stop);
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0 && fds[0].revents) break;
        }
        // A stop wins even if the process has just ended. pid_ stays set, so a later wait or the
        // destructor can still reap it.
        if (stop.stop_requested()) return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            // There is nothing left to wait for under this pid, so it is given up and not
            // signalled later.
            pid_ = -1;
            return std::nullopt;
        }
    }
    pid_ = -1;
    return status;
}

// Reading and writing share one loop because either side could fill its pipe: writing all the
// input first would deadlock with a child that blocks on output nobody reads.
std::expected<Exchanged, ExchangeFailure> exchange(Child& child,
                                                   std::span<const std::uint8_t> input,
                                                   std::stop_token stop) {
    StopWake wake(stop);
    if (!wake.valid() || !child.stdin_pipe() || !child.stdout_pipe())
        return std::unexpected(ExchangeFailure::io);
    ::fcntl(child.stdin_pipe().get(), F_SETFL, O_NONBLOCK);
    Exchanged result{{}, 0};
    std::size_t written = 0;
    bool out_open = true, err_open = bool(child.stderr_pipe());
    std::uint8_t buffer[65536];
    // The stop request is looked at first on every turn.
    while (out_open || written < input.size()) {
        if (stop.stop_requested()) return std::unexpected(ExchangeFailure::cancelled);
        // poll skips entries with a negative descriptor and leaves their revents at 0, so the
        // fixed positions 1 to 3 stay valid when a stream is finished.
        pollfd fds[4] = {
            {wake.fd(), POLLIN, 0},
            {written < input.size() ? child.stdin_pipe().get() : -1, POLLOUT, 0},
            {out_open ? child.stdout_pipe().get() : -1, POLLIN, 0},
            {err_open ? child.stderr_pipe().get() : -1, POLLIN, 0},
        };
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ExchangeFailure::io);
        }
        if (stop.stop_requested()) return std::unexpected(ExchangeFailure::cancelled);
        // Any event leads to the write, an error too: if the child closed its end, the write fails
        // with EPIPE and the exchange ends as io.
        if (fds[1].revents) {
            const ssize_t put =
                ::write(child.stdin_pipe().get(), input.data() + written, input.size() - written);
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                return std::unexpected(ExchangeFailure::io);
            if (put > 0) written += std::size_t(put);
        }
        if (fds[2].revents) {
            const ssize_t got = ::read(child.stdout_pipe().get(), buffer, sizeof buffer);
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                return std::unexpected(ExchangeFailure::io);
            // Zero bytes mean end-of-file. A hang-up is reported in revents as well, so the end is
            // noticed here without a separate test.
            if (got == 0) out_open = false;
            if (got > 0) result.output.insert(result.output.end(), buffer, buffer + got);
            // Output ended before the input was taken: the child will not read it.
            if (!out_open && written < input.size()) return std::unexpected(ExchangeFailure::io);
        }
        if (fds[3].revents) {
            // Read and thrown away, so that a child with much to say on standard error does not
            // block on a full pipe. An end or a failure here only stops the draining.
            const ssize_t got = ::read(child.stderr_pipe().get(), buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) err_open = false;
        }
    }
    auto status = child.wait(stop);
    if (!status) {
        return std::unexpected(stop.stop_requested() ? ExchangeFailure::cancelled
                                                     : ExchangeFailure::io);
    }
    result.status = *status;
    return result;
}

}  // namespace core
