// The live MCP client connections, at most one per server name. A server's
// connection is opened on first use (with its custom headers, its saved
// query and its stored sign-in) and reused by every tool listing and call
// until it ends or is dropped. The registry commands and the sign-in drop a
// server's connection whenever they change what it would connect with, so
// its next use connects anew.
//
// Threads: `peer` blocks (it may connect); call it from a command task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "http/client.hpp"
#include "mcp/client.hpp"

namespace mcp {

struct Module;
struct McpServer;

// The time limits and the answer cap of the MCP client; tests shorten them.
struct Limits {
    // Opening a connection, initialize included.
    std::chrono::milliseconds connect{std::chrono::seconds(20)};
    // One tools/list.
    std::chrono::milliseconds list{std::chrono::seconds(20)};
    // One tools/call.
    std::chrono::milliseconds call{std::chrono::seconds(120)};
    // The browser's way back during a sign-in.
    std::chrono::milliseconds sign_in{std::chrono::seconds(300)};
    // The bytes of one answer: above the 4 MiB a page or result may have
    // after reduction, with room for the envelope and what reduction drops.
    std::uint64_t max_answer = 16u << 20;
};

// One server's place in the table: a lock taken for the whole of a
// connection attempt, and the client it holds.
struct Slot {
    core::StopMutex lock;
    // Guarded by `lock`.
    std::shared_ptr<Client> client;
};

class ClientTable {
  public:
    // The slot of `name`, made empty when missing.
    std::shared_ptr<Slot> slot(std::string_view name);
    // Removes the slot of `name`; its holders keep it until they are done.
    void drop(std::string_view name);

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

inline constexpr std::string_view kNoTimelyAnswer = "MCP 서버가 제때 답하지 않았습니다.";

// Forgets the live client of `name`; commands still using it finish on the
// old connection. A name without a client is no error.
void drop_client(Module& module, std::string_view name);

// The live client of the registered server `name`, connecting when it has
// none (one attempt at a time per server, within the connect limit: 504).
core::Result<std::shared_ptr<Client>> peer(Module& module, std::string_view name,
                                           std::stop_token stop);

// The custom headers a connection sends, from the saved "headers" text:
// entries in ascending order of their names, invalid names and values left
// out, names compared without letter case (a later entry replaces an
// earlier one). Text that is not a JSON object of strings gives none.
std::vector<http::Header> connection_headers(std::string_view saved);

// Opens a connection to `server` (only `peer` calls it).
core::Result<std::shared_ptr<Client>> connect(Module& module, const McpServer& server,
                                              std::stop_token stop);

}  // namespace mcp
