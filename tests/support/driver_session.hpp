// A conversation with one running sorrel-invoke: each call writes one request
// line and waits for that request's answer before the next is sent. Commands
// that run as tasks overlap when their lines arrive together, so a test whose
// steps depend on each other (pick, then read, then save) talks this way.
// Header-only; test code only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/process.hpp"

extern char** environ;

namespace testing_support {

class DriverSession {
  public:
    explicit DriverSession(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_s{(bin_dir() / "sorrel-invoke").string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (rc != 0) throw std::runtime_error("sorrel-invoke cannot be started");
    }

    ~DriverSession() {
        if (to_child_ >= 0) ::close(to_child_);
        if (pid_ < 0) {
            ::close(from_child_);
            return;
        }
        // The driver ends once its input has ended and every answer is out.
        for (int i = 0; pid_ > 0 && i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50'000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_child_);
    }

    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Sends `request` and answers its final line ({"ok":…}, {"raw":…} or
    // {"err":…}). Event and channel lines on the way are kept in `others`.
    core::Json call(const core::Json& request,
                    std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return call_line(core::dump_json(request), timeout);
    }

    // The same for a request written as text (a key may then stand twice).
    core::Json call_line(const std::string& line,
                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
        send_line(line);
        return next_answer(timeout);
    }

    // Sends `request` without waiting for its answer: answers come back in
    // request order through next_answer, other lines through next.
    void send(const core::Json& request) { send_line(core::dump_json(request)); }
    void send_line(std::string line) {
        line += "\n";
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
            if (n <= 0) throw std::runtime_error("the driver stopped reading");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next final answer line, as `call` answers it.
    core::Json next_answer(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            core::Json value = next_line(deadline);
            if (value.contains("ok") || value.contains("raw") || value.contains("err"))
                return value;
            others.push_back(std::move(value));
        }
    }

    // The next line the driver writes, whatever it is.
    core::Json next(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return next_line(std::chrono::steady_clock::now() + timeout);
    }

    // Ends the input and waits for the driver to exit: its exit status, or -1
    // when it was still running after `limit` (then it is killed).
    int finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20'000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

    std::vector<core::Json> others;

    // Ends the driver with SIGKILL, as a crash would, and waits until it is
    // gone.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    core::Json next_line(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // Only the bytes read since the last look can hold the line's end:
            // a 50 MiB answer is one line.
            auto nl = buffer_.find('\n', scanned_);
            scanned_ = nl == std::string::npos ? buffer_.size() : 0;
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // A raw answer is Base64 inside one string: take it as it is
                // rather than through the JSON reader, which is slow on 70 MB.
                constexpr std::string_view raw_head = "{\"raw\":\"";
                if (line.starts_with(raw_head) && line.ends_with("\"}"))
                    return core::Json{
                        {"raw", line.substr(raw_head.size(), line.size() - raw_head.size() - 2)}};
                auto parsed = core::parse_json(line);
                if (!parsed)
                    throw std::runtime_error("driver wrote a line that is not JSON: " + line);
                return *parsed;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("no answer from the driver in time");
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[1 << 16];
            ssize_t n = ::read(from_child_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the driver ended without answering");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

}  // namespace testing_support
