// The MCP test peer (tests/peers/mcp_server/server.mjs, the official SDK's
// server under node) as a child process on a loopback port, and what it saw.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "support/process.hpp"

namespace mcp_testing {

class McpPeer {
  public:
    // `source`: the repository (SORREL_SOURCE_DIR when empty).
    explicit McpPeer(std::vector<std::string> env = {}, std::string source = {}) {
        if (source.empty()) {
            const char* set = std::getenv("SORREL_SOURCE_DIR");
            if (!set) throw std::runtime_error("SORREL_SOURCE_DIR is not set");
            source = set;
        }
        std::filesystem::path root(source);
        if (!std::filesystem::exists(root / "node_modules/@modelcontextprotocol/sdk"))
            throw std::runtime_error("the pinned npm packages are missing: run scripts/setup");
        child_ = testing_support::spawn_piped(
            "/usr/bin/env", {"node", (root / "tests/peers/mcp_server/server.mjs").string()}, env);
        ::close(child_.in);
        std::string line;
        char c;
        while (::read(child_.out, &c, 1) == 1 && c != '\n') line += c;
        if (!line.starts_with("listening ")) {
            stop();
            throw std::runtime_error("the MCP peer did not start: " + line);
        }
        port_ = std::stoi(line.substr(10));
    }
    ~McpPeer() { stop(); }
    McpPeer(const McpPeer&) = delete;
    McpPeer& operator=(const McpPeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    core::Json stats() const {
        httplib::Client client("127.0.0.1", port_);
        auto answer = client.Get("/stats");
        if (!answer || answer->status != 200) throw std::runtime_error("no stats");
        return core::parse_json(answer->body).value();
    }
    int initializes(const std::string& path) const { return stats()["initializes"].value(path, 0); }
    int connections(const std::string& path) const { return stats()["connections"].value(path, 0); }
    void expire_tokens() const {
        httplib::Client client("127.0.0.1", port_);
        client.Post("/admin/expire", "", "application/json");
    }

  private:
    void stop() {
        if (child_.pid <= 0) return;
        ::kill(child_.pid, SIGTERM);
        testing_support::wait_exit_status(child_.pid);
        ::close(child_.out);
        ::close(child_.err);
        child_.pid = -1;
    }

    testing_support::PipedChild child_;
    int port_ = 0;
};

}  // namespace mcp_testing
