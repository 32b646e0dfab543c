// Our MCP client over the Streamable HTTP transport: every message is POSTed
// to the server's one endpoint, and the server answers with JSON or with an
// event stream that carries the reply. The client remembers the session the
// server gave at initialize ("Mcp-Session-Id") and the protocol revision
// both sides agreed on ("MCP-Protocol-Version"), and sends both with every
// later message, beside the server's custom headers.
//
// It registers no handlers and announces no capabilities: it lists tools and
// calls them. Notifications the server sends inside an answer stream are read
// and ignored; its requests there get the JSON-RPC answer for an unknown
// method, except in the reply to such an answer, which are left unanswered.
// The client opens no listening stream of its own.
//
// Redirects are never followed, the connection attempt is limited, the
// transfer as a whole is not (callers bound each request), and an answer's
// bytes are capped while they arrive. A 404 for a known session means the
// server has ended it: the client then counts as ended.
//
// Threads: `request` blocks and may run on several task threads at once on
// one client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/client.hpp"
#include "mcp/error.hpp"

namespace mcp {

// The revision we ask for, and the older ones we accept in its place.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
bool known_protocol_version(std::string_view version);

// Gives an authorised connection its access token and renews it once the
// server refuses it. Failures are errors of kind oauth.
class Authorizer {
  public:
    virtual ~Authorizer() = default;
    virtual Result<std::string> access_token(std::stop_token stop) = 0;
    // The server refused `refused`: answers the token to try again with,
    // renewing it unless another request has already done so.
    virtual Result<std::string> renewed(const std::string& refused, std::stop_token stop) = 0;
};

struct Endpoint {
    std::string url;                         // the registered address with its query
    std::vector<http::Header> headers;       // the server's custom headers
    std::shared_ptr<Authorizer> authorizer;  // none for a plain connection
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
    std::uint64_t max_answer = 16u << 20;
};

class Client {
  public:
    // Connects: initialize, then notifications/initialized.
    static Result<std::shared_ptr<Client>> start(Endpoint endpoint, std::stop_token stop);

    // Sends a request and answers its result, or the error reply.
    Result<core::Json> request(std::string_view method, core::Json params, std::stop_token stop);

    // False once the server ended the session or the client was shut down.
    bool live() const { return !ended_.load(); }
    void shut_down() { ended_ = true; }

    const std::string& protocol_version() const { return version_; }

    explicit Client(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  private:
    // Posts one message; with an id, answers the reply to it (null for a
    // notification).
    Result<core::Json> post(const core::Json& message, std::optional<std::int64_t> id,
                            std::stop_token stop);
    Result<core::Json> post_once(const core::Json& message, std::optional<std::int64_t> id,
                                 const std::optional<std::string>& token, std::stop_token stop);

    Endpoint endpoint_;
    // The connection to the server, kept between requests.
    std::shared_ptr<http::Connections> connections_ = std::make_shared<http::Connections>();
    std::string session_;  // set once, by start()
    std::string version_;  // set once, by start()
    std::atomic<std::int64_t> next_id_{0};
    std::atomic<bool> ended_{false};
};

}  // namespace mcp
