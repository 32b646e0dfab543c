/*
 * Starts the window program under test in a session's private folders and talks to it over a Unix
 * socket, one JSON object per line. A session turns its folders, display and bus into the child's
 * environment. A program adds its own socket to that, starts the child and waits for it to connect
 * back. Page scripts, window state and menu queries then go through one blocking request call,
 * which shares the connection, the receive buffer and the id counter, so calls must not overlap.
 */
#include "window/program.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/crypto.hpp"
#include "support/process.hpp"

namespace window_testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kReplyTimeout = 60s;

}  // namespace

Session::Session(const fs::path& home_dir, int width, int height)
    : x(width, height), home(home_dir) {
    for (const char* sub : {"data", "config", "cache", "runtime"})
        fs::create_directories(home / sub);
    // The XDG rules want a runtime folder that its owner alone can enter, whatever the umask left
    // here.
    fs::permissions(home / "runtime", fs::perms::owner_all);
}

std::vector<std::string> Session::environment() const {
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "DISPLAY=" + x.display(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
        "GSETTINGS_BACKEND=memory",
        "NO_AT_BRIDGE=1",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "LANG=C.UTF-8",
    };
}

fs::path Session::data_dir() const {
    return home / "data" / "com.ferrant.brindleword";
}

Program::Program(const Session& session, Options options) {
    // The random part gives programs that share one home their own log and socket.
    dir_ = session.home / ("program-" + core::random_hex(4));
    fs::create_directories(dir_);
    log_ = dir_ / "output.log";
    std::vector<std::string> env = session.environment();
    env.insert(env.end(), options.env.begin(), options.env.end());
    if (options.control) {
        fs::path socket_path = dir_ / "control.sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed, so copying one byte less than the array holds keeps the path
        // terminated.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        // Listening comes before the child starts, so its connection waits in the queue even if it
        // arrives before the poll below.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen on " + socket_path.string());
        env.push_back("SORREL_TEST_CONTROL=" + socket_path.string());
    }
    std::vector<std::string> argv = {
        (options.program.empty() ? testing_support::bin_dir() / "sorrel" : options.program)
            .string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    child_ = Child(argv, env, options.cwd, log_);
    if (options.control) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            throw std::runtime_error("the program did not connect: " + log());
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
}

// The sockets close before the members are destroyed, so the child object outlives its connection.
Program::~Program() {
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
}

std::string Program::log() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::expected<core::Json, std::string> Program::request(core::Json message) {
    if (connection_ < 0) return std::unexpected("not connected");
    int id = next_id_++;
    message["id"] = id;
    std::string line = core::dump_json(message) + "\n";
    // Without MSG_NOSIGNAL, writing to a program that has exited would raise SIGPIPE and end the
    // test process.
    if (send(connection_, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        return std::unexpected("the program went away");
    // One deadline covers the whole exchange, so stray lines do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (true) {
        auto newline = buffer_.find('\n');
        // Buffered lines are used up before more is read, as one recv may bring several lines or
        // part of one; the rest stays for later.
        if (newline != std::string::npos) {
            std::string reply = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            auto parsed = core::parse_json(reply);
            // A reply that came too late is dropped here: if request 3 timed out, its answer may
            // turn up during request 4, and 3 != 4.
            if (!parsed || (*parsed)["id"] != id) continue;
            if (parsed->contains("err")) return std::unexpected((*parsed)["err"].dump());
            return (*parsed)["ok"];
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected("no reply in time");
        pollfd p{connection_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(connection_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::unexpected("the program went away");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::expected<core::Json, std::string> Program::eval(const std::string& js) {
    return request({{"js", js}});
}

core::Json Program::window() {
    auto state = request({{"op", "window"}});
    return state ? *state : core::Json();
}

core::Json Program::menu() {
    auto bar = request({{"op", "menu"}});
    return bar ? *bar : core::Json();
}

bool Program::page_ready() {
    // A failed eval counts as not ready yet, not as an error.
    return eventually([&] {
        auto ready = eval("return Boolean(window.standin && window.standin.ready);");
        return ready && *ready == true;
    });
}

}  // namespace window_testing
