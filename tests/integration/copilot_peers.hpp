// Loopback peers of the Copilot install and sign-in tests: a release host
// serving a runtime archive over HTTPS (certificate for 127.0.0.1 from
// update_peers) in the ways a real download can go, and a GitHub stand-in
// (plain HTTP) whose token endpoint answers one scripted reply per request.
// Archives are built in memory with libarchive. Thread-safe.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update_peers.hpp"

namespace copilot_peers {

struct Entry {
    std::string path;
    std::string data;
    unsigned mode = 0644;
    std::optional<std::string> symlink;  // a link to this target instead of a file
};
// A .tgz of the entries, in order.
std::string make_tgz(const std::vector<Entry>& entries);
// A runtime archive for `platform`: "package/prebuilds/<platform>/" holding
// `program` (a small script unless given) as "copilot-runtime" and a dummy
// "runtime.node", plus an unrelated file elsewhere.
std::string runtime_tgz(const std::string& platform = "linux-x64",
                        const std::string& program = "#!/bin/sh\necho copilot\n");

class ReleaseHost {
  public:
    enum class Mode {
        whole,      // with Content-Length
        no_length,  // chunked, in one piece
        slow,       // chunked, `pieces` pieces `gap` apart
        cut_off,    // announces the whole length, sends half, hangs up
        not_found,  // 404
        oversize,   // announces 512 MiB and one byte, sends nothing
    };
    explicit ReleaseHost(const std::filesystem::path& dir);

    void serve(std::string archive, Mode mode = Mode::whole);
    void set_slow(int pieces, std::chrono::milliseconds gap);
    std::string url() const { return running_->origin("https") + "/runtime.tgz"; }
    std::string ca_file() const { return cert_.cert.string(); }
    int requests() const { return requests_; }

  private:
    update_peers::Certificate cert_;
    mutable std::mutex mutex_;
    std::string archive_;
    Mode mode_ = Mode::whole;
    int pieces_ = 5;
    std::chrono::milliseconds gap_{100};
    std::atomic<int> requests_{0};
    std::unique_ptr<update_peers::Running> running_;
};

using Form = std::map<std::string, std::string>;

class FakeGitHub {
  public:
    FakeGitHub();

    std::string origin() const { return running_->origin("http"); }
    void set_device_reply(int status, std::string body);
    // Replies of the token endpoint, one per request in order; once they
    // are used up, {"error":"authorization_pending"}.
    void script_token_replies(std::vector<std::pair<int, std::string>> replies);
    std::vector<Form> device_requests() const;
    std::vector<Form> token_requests() const;
    int refreshes() const;

  private:
    mutable std::mutex mutex_;
    std::pair<int, std::string> device_reply_;
    std::vector<std::pair<int, std::string>> replies_;
    std::size_t next_ = 0;
    std::vector<Form> device_requests_, token_requests_;
    std::unique_ptr<update_peers::Running> running_;
};

// A device-code reply with this expires_in and, when set, interval.
std::string device_reply(std::uint64_t expires_in, std::optional<std::uint64_t> interval);

}  // namespace copilot_peers
