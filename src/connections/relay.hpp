// The provider relay: the page names a connection, a method, a path below
// the provider's base address and an optional body; the request goes out
// with the connection's credentials and the answer streams back on the
// call's channel as frames (head, data, failed, done). Every relayed request
// has an id the page can cancel it by; a cancelled request sends nothing
// more.
//
// Thread: the command runs in its task; each relayed request is a task of
// its own on the module's pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/failure.hpp"
#include "connections/store.hpp"
#include "http/client.hpp"
#include "ipc/request.hpp"

namespace connections {

// One message on a relayed request's channel.
struct Frame {
    enum class Kind { head, data, failed, done } kind;
    std::uint16_t status = 0;  // head
    std::string text;          // data
    account::Failure failure;  // failed

    static Frame head(std::uint16_t status) { return {Kind::head, status, {}, {}}; }
    static Frame data(std::string text) { return {Kind::data, 0, std::move(text), {}}; }
    // The page reads a failed frame as a command's failure answer.
    static Frame failed(const core::Error& error) {
        return {Kind::failed, 0, {}, account::Failure::of(error)};
    }
    static Frame done() { return {Kind::done, 0, {}, {}}; }

    core::Json to_json() const;
};

inline constexpr std::string_view kBadPathText = "요청 경로가 맞지 않습니다.";
inline constexpr std::string_view kBadMethodText = "요청 방식이 맞지 않습니다.";

// Whether a path may be relayed: it starts with one "/", holds no "..",
// "%2e" (any case), "#" or "://", and no white space or control character.
bool check_path(std::string_view path);

// The credential headers of a connection kind for its key (none without a
// key, or with an empty one).
std::vector<http::Header> auth_headers(Kind kind, const std::optional<std::string>& key);

// Status 400 with `text`.
core::Error bad(std::string_view text);

// Turns the bytes collected so far into text: everything when it is valid
// UTF-8; the valid part when only an incomplete character ends it (kept in
// `carry` for the next piece, at most three bytes); else everything, each
// invalid sequence as U+FFFD.
std::string take_text(std::string& carry);

// Starts `work` as a task of the module's pool, in its table of relayed
// requests, and answers its request id.
std::uint32_t track(const Module& module, RelayTable::Work work);
// Stops the request with this id, if it still runs. Nothing more is sent.
void ai_connection_cancel(const Module& module, std::uint32_t number);

struct Prepared {
    http::Request request;
    std::string body;
    bool chatgpt = false;
    bool loopback_http = false;  // a compatible server on this computer
};

// Sends the prepared request and streams frames on `channel`.
void relay(const Module& module, const std::string& id, Prepared prepared,
           const ipc::Channel& channel, std::stop_token stop);

// Checks, prepares and starts one relayed request; answers its id.
core::Result<std::uint32_t> ai_connection_fetch(const Module& module, std::string_view id,
                                                std::string_view method, std::string_view path,
                                                std::optional<std::string> body,
                                                const ipc::Channel& channel);

// The base address of a connection's provider.
std::string base_address(const Module& module, const Connection& connection);

}  // namespace connections
