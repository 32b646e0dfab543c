// The MCP test peer (tests/peers/mcp_server/server.mjs, the official SDK's
// server under node) as a child process on a loopback port, and what it saw.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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
        child_ = std::make_unique<testing_support::ListeningChild>(
            "/usr/bin/env",
            std::vector<std::string>{"node", (root / "tests/peers/mcp_server/server.mjs").string()},
            "the MCP peer", env);
        port_ = child_->port();
    }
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
    // The guarded resource on the peer's second origin, and the
    // authorization server its metadata names from now on.
    std::string guarded_url() const {
        return stats()["resourceOrigin"].get<std::string>() + "/guarded";
    }
    void set_resource_issuer(const std::string& issuer) const {
        httplib::Client client("127.0.0.1", port_);
        client.Post("/admin/resource-issuer", core::dump_json(core::Json{{"issuer", issuer}}),
                    "application/json");
    }

  private:
    std::unique_ptr<testing_support::ListeningChild> child_;
    int port_ = 0;
};

}  // namespace mcp_testing
