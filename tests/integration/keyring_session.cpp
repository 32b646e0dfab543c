/*
 * Runs a shell script under dbus-run-session with an unlocked keyring and points this process at
 * that bus. The constructor starts the script with replaced home folders and two pipes, then reads
 * its output until the bus address and the word ready have arrived. Only then does it set
 * DBUS_SESSION_BUS_ADDRESS, on which the child process of secret_lookup depends, so lookups belong
 * inside a session's lifetime. The destructor unsets the variable, closes the pipes and reaps the
 * child. The variable is process-wide, so two live sessions would overwrite each other's address.
 */
#include "keyring_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace account_testing {
namespace {

// Prints the bus address, starts and unlocks the keyring, waits until it
// serves secrets, says "ready", then keeps the session open until its
// standard input closes.
constexpr const char* kScript =
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; "
    "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null "
    "&& gdbus wait --session --timeout 10 org.freedesktop.secrets && echo ready; "
    "exec cat >/dev/null";

bool dropped(const std::string& entry) {
    for (const char* name : {"HOME=", "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                             "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="})
        if (entry.starts_with(name)) return true;
    return false;
}

}  // namespace

KeyringSession::KeyringSession() {
    ::chmod(runtime_.path().c_str(), 0700);
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while dup2 clears the flag on
    // copies 0 and 1. A child that inherited in[1] would never see its input end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> env;
    // Old values are filtered out because the replacements are appended below, and a name must not
    // appear twice.
    for (char** e = environ; *e; ++e)
        if (!dropped(*e)) env.emplace_back(*e);
    env.push_back("HOME=" + home_.path().string());
    env.push_back("XDG_DATA_HOME=" + (home_.path() / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_.path() / ".config").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
    std::vector<char*> envp;
    // The pointers reach into the strings, so env must not change from here until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"dbus-run-session", "--", "/bin/sh", "-c", kScript};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start dbus-run-session");

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find("ready\n") == std::string::npos) {
        // Recomputed on each pass, so the 20 seconds bound the whole start and not each read. A
        // negative timeout would make poll wait forever, hence the check before it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{stdout_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("the test keyring did not start: " + text);
        char buffer[512];
        ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("the test keyring did not start: " + text);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The script prints the address before anything else, so it is the first line.
    std::string address = text.substr(0, text.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

KeyringSession::~KeyringSession() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Closing its input ends the session; the bus and the keyring go with it.
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ <= 0) return;
    // 100 tries 50 ms apart give the child about five seconds to end by itself before SIGTERM.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> secret_lookup(const std::string& service, const std::string& account) {
    auto r = testing_support::run_process("/usr/bin/secret-tool",
                                          {"lookup", "service", service, "account", account}, "");
    if (r.exit_status != 0 || r.lines.empty()) return std::nullopt;
    return r.lines[0];
}

}  // namespace account_testing
