/*
 * Makes the material and the far ends that update tests talk to, and drives the program under test
 * over pipes. Certificates, signatures and archives come from outside tools run to completion, and
 * a failing tool throws. Servers bind a free loopback port before their thread starts, so the port
 * is known once construction ends. A conversation writes one request, then reads output lines
 * until an answer arrives, collecting stderr along the way; its end closes the input, drains both
 * pipes and reaps the child.
 */
#include "update_peers.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "core/encoding.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace update_peers {
namespace fs = std::filesystem;
using testing_support::run_process;

namespace {
// Throws with the tool's own stderr, so a broken setup shows its cause instead of a later odd test
// failure.
void must(const testing_support::ProcessResult& r, const char* what) {
    if (r.exit_status != 0) throw std::runtime_error(std::string(what) + " failed: " + r.err);
}
}  // namespace

Certificate make_certificate(const fs::path& dir) {
    Certificate c{dir / "cert.pem", dir / "key.pem"};
    // The address must stand in subjectAltName, as clients match an IP address there. -nodes
    // leaves the key without a passphrase, so the server can load it unattended.
    must(run_process("/usr/bin/openssl",
                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                      c.key.string(), "-out", c.cert.string()},
                     ""),
         "openssl req");
    return c;
}

Signer::Signer(const fs::path& dir) : dir_(dir), pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    fs::create_directories(dir);
    // -W makes the key without a password, so neither this call nor sign() stops to ask for one.
    must(run_process("/usr/bin/minisign", {"-G", "-W", "-p", pub_.string(), "-s", sec_.string()},
                     ""),
         "minisign -G");
}

std::string Signer::public_key_base64() const {
    return core::base64_encode(core::as_bytes(testing_support::read_file(pub_)));
}

std::string Signer::sign(const std::string& data, const std::string& trusted_comment) const {
    // The name comes from a hash of data and comment, so different inputs get files of their own,
    // and signing the same pair again reuses its file.
    fs::path file =
        dir_ / ("data-" + std::to_string(std::hash<std::string>{}(data + trusted_comment)));
    testing_support::write_file(file, data);
    must(run_process("/usr/bin/minisign",
                     {"-S", "-s", sec_.string(), "-m", file.string(), "-t", trusted_comment}, ""),
         "minisign -S");
    fs::path sig = file;
    // += appends to the file name itself, giving "data-12.minisig" for "data-12"; /= would name an
    // entry inside a folder.
    sig += ".minisig";
    return core::base64_encode(core::as_bytes(testing_support::read_file(sig)));
}

std::string comment_for(const std::string& version) {
    return "timestamp:1714521600\tfile:sorrel-linux-x86_64.tar.gz\tversion:" + version;
}

Running::Running(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // Waiting until the server runs means that callers can connect at once and that stop() in the
    // destructor finds a running server.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

Running::~Running() {
    server_->stop();
    thread_.join();
}

Conversation::Conversation(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
    auto child = testing_support::spawn_piped(program, args, extra_env);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_fd_ = child.err;
}

Conversation::~Conversation() {
    // A negative status_ means the child has not been reaped. It is killed first because finish()
    // reads until the pipes close, which a hung program might not let happen.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        finish();
    }
}

bool Conversation::read_line(std::string& line) {
    // The deadline covers the whole line, not each read, so a program that trickles output without
    // a newline still ends the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
        // Bytes past the newline stay for the next call: "a\nb" yields "a" and keeps "b".
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline || out_ < 0) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // Stderr is read alongside stdout, or a program filling that pipe would block and never
        // answer. Once it is closed only the first entry is polled. The one-second limit brings
        // the loop back to the deadline check.
        poll(fds, err_fd_ >= 0 ? 2 : 1, 1000);
        char buf[65536];
        if (err_fd_ >= 0 && fds[1].revents) {
            ssize_t n = read(err_fd_, buf, sizeof buf);
            if (n <= 0)
                close(err_fd_), err_fd_ = -1;
            else
                err_.append(buf, static_cast<std::size_t>(n));
        }
        if (fds[0].revents) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                close(out_);
                out_ = -1;
                return false;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
}

std::vector<core::Json> Conversation::call(const core::Json& request) {
    std::string line = core::dump_json(request) + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("the program stopped reading");
    std::vector<core::Json> out;
    while (read_line(line)) {
        auto parsed = core::parse_json(line);
        // A line that is not JSON is kept as a JSON string, so stray output shows up in a failed
        // comparison.
        out.push_back(parsed ? *parsed : core::Json(line));
        if (parsed &&
            (parsed->contains("ok") || parsed->contains("raw") || parsed->contains("err")))
            break;
    }
    return out;
}

// The order matters: closing the input tells the program to end, draining both pipes keeps it from
// blocking on a write, and only then is it waited for. Later calls return the stored status, since
// a child can be reaped only once.
int Conversation::finish() {
    if (status_ >= 0) return status_;
    if (in_ >= 0) close(in_), in_ = -1;
    std::string line;
    while (read_line(line)) {
    }
    while (err_fd_ >= 0) {
        char buf[4096];
        ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n <= 0)
            close(err_fd_), err_fd_ = -1;
        else
            err_.append(buf, static_cast<std::size_t>(n));
    }
    status_ = testing_support::wait_exit_status(pid_);
    return status_;
}

std::string tar_folder(const fs::path& dir) {
    // The archive lies beside the folder, not in it, so tar does not meet its own output.
    fs::path out = dir.parent_path() / (dir.filename().string() + ".tar.gz");
    must(run_process("/bin/tar", {"-czf", out.string(), "-C", dir.string(), "."}, ""), "tar");
    return testing_support::read_file(out);
}

}  // namespace update_peers
