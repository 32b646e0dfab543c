// Loopback peers for the updater and crash-report tests: a certificate for
// 127.0.0.1 made with the openssl tool, minisign keys and signatures made with
// Debian's minisign tool, and cpp-httplib servers run on a thread of their own.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace update_peers {

struct Certificate {
    std::filesystem::path cert, key;
};
// A self-signed certificate whose subject names the address 127.0.0.1.
Certificate make_certificate(const std::filesystem::path& dir);

// A minisign key pair without a password.
class Signer {
  public:
    explicit Signer(const std::filesystem::path& dir);
    // Base64 of the public-key file, as the build setting holds it.
    std::string public_key_base64() const;
    // Base64 of the .minisig file for `data`, with this trusted comment.
    std::string sign(const std::string& data, const std::string& trusted_comment) const;

  private:
    std::filesystem::path dir_, pub_, sec_;
};

// A trusted comment as minisign writes it, naming `version`.
std::string comment_for(const std::string& version);

// Runs a server until destroyed. Routes are added before the constructor
// returns through `routes`.
class Running {
  public:
    explicit Running(std::unique_ptr<httplib::Server> server);
    ~Running();
    int port() const { return port_; }
    std::string origin(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

// A program of the build driven one request at a time, as the page does when
// it awaits each answer before the next call.
class Conversation {
  public:
    Conversation(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env);
    ~Conversation();
    // Sends one request line; answers every output line up to and including
    // its answer ({"ok"…}, {"raw"…} or {"err"…}).
    std::vector<core::Json> call(const core::Json& request);
    // Closes the input and waits for the exit status (128 + signal).
    int finish();
    const std::string& stderr_text() const { return err_; }

  private:
    bool read_line(std::string& line);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_fd_ = -1;
    std::string buffer_, err_;
    int status_ = -1;
};

// A .tar.gz of `dir`'s contents made with the tar tool.
std::string tar_folder(const std::filesystem::path& dir);

}  // namespace update_peers
