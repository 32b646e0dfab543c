/*
 * Gives tests scratch folders, whole-file reads and writes, and child processes driven over pipes.
 * spawn_piped starts each child; run_process drives one to its end and collects its output, while
 * ListeningChild keeps one running for as long as the object lives. run_driver turns JSON requests
 * into input lines for run_process, and json_lines parses the output lines of such a run. Whoever
 * calls spawn_piped owns the three pipe ends and the pid, and must close the former and reap the
 * latter through wait_exit_status.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/crypto.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace testing_support {

// An empty TMPDIR counts as unset. The random suffix keeps tests that run at the same time in
// separate folders.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path root = base && *base ? base : "/tmp";
    path_ = root / ("sorrel-test-" + core::random_hex(8));
    std::filesystem::create_directories(path_);
}

// Uses the error_code overloads throughout, so a failed cleanup doesn't throw out of the
// destructor.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, and so does permissions, so without the symlink check a link
        // could change the mode of a folder outside the tree. The mode is widened before the
        // increment, which is what descends into the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The iterator doesn't visit the root itself, so it gets its own call.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // An empty file sets failbit on `s` here, but str() still returns "".
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << bytes;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        out.insert(entry.path().filename());
    return out;
}

// Maps each entry to its contents, so two snapshots compare with ==. Whatever is neither a link
// nor a regular file is recorded as "<dir>".
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Tested first because is_regular_file follows links and would record the target's bytes
        // instead.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = read_file(it->path());
        else
            out[rel] = "<dir>";
    }
    return out;
}

std::filesystem::path bin_dir() {
    const char* dir = std::getenv("SORREL_BIN_DIR");
    if (!dir) throw std::runtime_error("SORREL_BIN_DIR is not set; run the tests through ctest");
    return dir;
}

PipedChild spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env) {
    int in[2], out[2], err[2];
    // dup2 clears close-on-exec on descriptors 0 to 2, so the child keeps just those. Had it
    // inherited the write end of its own input, it would never see end of file there.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once argv_s is complete, since growing the vector could move the strings.
    // The same goes for envp below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    PipedChild child;
    int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: while this process held a write end of the output,
    // reading it would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("spawn failed: " + program.string());
    }
    signal(SIGPIPE, SIG_IGN);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

ListeningChild::ListeningChild(const std::filesystem::path& program,
                               const std::vector<std::string>& args, const std::string& what,
                               const std::vector<std::string>& extra_env)
    : child_(spawn_piped(program, args, extra_env)) {
    ::close(child_.in);
    std::string line;
    char c;
    while (::read(child_.out, &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) {
        // The destructor doesn't run when the constructor throws, so the child is ended and reaped
        // by hand.
        stop();
        throw std::runtime_error(what + " did not start: " + line);
    }
    // "listening " is 10 characters, so "listening 8080" gives 8080.
    port_ = std::stoi(line.substr(10));
}

ListeningChild::~ListeningChild() {
    stop();
}

void ListeningChild::stop() {
    // Makes a repeated call do nothing, and keeps kill from getting -1, which would signal every
    // process it may reach.
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    wait_exit_status(child_.pid);
    ::close(child_.out);
    ::close(child_.err);
    child_.pid = -1;
}

// `pid` must be a child not yet waited for. One ended by SIGKILL (9) gives 137.
int wait_exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One poll loop serves all three pipes, so neither side can stall on a full pipe the other isn't
// draining. It runs until both outputs reach end of file or the deadline passes; on a timeout the
// output read so far is still returned.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::string& input,
                          std::chrono::seconds timeout, const std::vector<std::string>& extra_env) {
    PipedChild child = spawn_piped(program, args, extra_env);
    ProcessResult result;
    std::string out, err;
    std::size_t written = 0;
    int in_fd = child.in;
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a large input could wait on a child that is itself waiting for its
        // output to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(child.pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {child.out, POLLIN, 0};
        if (err_open) fds[n++] = {child.err, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // An interrupted poll comes back here with the remaining time worked out afresh.
        if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0) continue;
        for (int i = 0; i < n; ++i) {
            // Accepts any event, since a closed pipe may report just POLLHUP and the read below
            // must then run to see the end.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child may stop reading early; the failed write then drops the rest of the
                // input without failing the run.
                if (w < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                (fds[i].fd == child.out ? out_open : err_open) = false;
                continue;
            }
            (fds[i].fd == child.out ? out : err).append(buf, static_cast<std::size_t>(r));
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(child.out);
    close(child.err);
    result.exit_status = wait_exit_status(child.pid);
    std::istringstream lines(out);
    // "a\nb" and "a\nb\n" both give two lines.
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    result.err = err;
    return result;
}

ProcessResult run_driver(const std::vector<std::string>& args,
                         const std::vector<core::Json>& requests, std::chrono::seconds timeout,
                         const std::vector<std::string>& extra_env) {
    std::string input;
    for (const auto& r : requests) input += core::dump_json(r) + "\n";
    return run_process(bin_dir() / "sorrel-invoke", args, input, timeout, extra_env);
}

std::vector<core::Json> json_lines(const ProcessResult& result) {
    std::vector<core::Json> out;
    for (const auto& line : result.lines) {
        auto parsed = core::parse_json(line);
        // A bad line stays in place as a string, so indices match result.lines and a failed
        // comparison shows its text.
        out.push_back(parsed ? *parsed : core::Json("<unparsable: " + line + ">"));
    }
    return out;
}

}  // namespace testing_support
