#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/runtime.hpp"
#include "file_io/io_error.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace platform {
namespace {

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        // The child must not inherit our ignored SIGPIPE or a blocked mask.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

std::expected<void, std::string> run_gio_open(const std::string& target, std::stop_token stop) {
    // "--" ends gio's options, so no target is ever read as one.
    std::string program = "gio", verb = "open", end = "--", arg = target;
    char* argv[] = {program.data(), verb.data(), end.data(), arg.data(), nullptr};
    SpawnSetup setup;
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "gio", setup.actions(), setup.attr(), argv, environ);
    if (rc != 0)
        return std::unexpected("시스템 열기 도구(gio)를 실행하지 못했습니다: " +
                               file_io::IoError::os(rc).plain_text());
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            return std::unexpected("시스템 열기 도구(gio)를 기다리지 못했습니다: " +
                                   file_io::IoError::os(errno).plain_text());
        }
        if (!core::sleep_for(stop, std::chrono::milliseconds(10))) {
            ::kill(pid, SIGTERM);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(std::string("canceled"));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return std::unexpected("기본 프로그램으로 열지 못했습니다 (gio 종료 상태 " +
                               std::to_string(WEXITSTATUS(status)) + ")");
    return std::unexpected("기본 프로그램으로 열지 못했습니다 (gio 신호 " +
                           std::to_string(WTERMSIG(status)) + ")");
}

}  // namespace

std::expected<void, std::string> SystemOpener::open_url(const std::string& url,
                                                        std::stop_token stop) {
    return run_gio_open(url, std::move(stop));
}

std::expected<void, std::string> SystemOpener::open_file(const std::filesystem::path& path,
                                                         std::stop_token stop) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(file_io::IoError::os(errno).plain_text());
    return run_gio_open(path.native(), std::move(stop));
}

}  // namespace platform
