// What goes wrong in the MCP client, as typed values with a chain of causes,
// so that the one mapping onto page failures (failures.hpp) can tell an
// error reply of the server from a missing or refused authorization and from
// everything else.
//
// Texts are English, built by the client; they may hold addresses (which the
// mapping cuts down) but never a header value, token or query secret.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace mcp {

struct Error {
    enum class Kind {
        reply,               // the server answered with a JSON-RPC error object
        unauthorized,        // the server demands authorization (HTTP 401)
        insufficient_scope,  // the server says the granted scope is too small (403)
        oauth,               // the authorising client failed (discovery, refresh, store)
        session_ended,       // the server no longer knows the session (404)
        http,                // a refused answer: a redirect, another status
        protocol,            // a malformed answer: bad JSON or SSE, no reply
        too_large,           // an answer past the byte cap
        network,             // the transfer itself failed
        cancelled,           // stopped by the caller or a time limit
        request,             // a request failed; the cause says why
    };
    Kind kind = Kind::protocol;
    std::string message;
    // The JSON-RPC error code of a reply.
    std::optional<std::int64_t> code;
    std::shared_ptr<const Error> cause;

    static Error make(Kind kind, std::string message) {
        return Error{kind, std::move(message), std::nullopt, nullptr};
    }
    // This error with `cause` below it.
    static Error wrap(Kind kind, std::string message, Error cause) {
        return Error{kind, std::move(message), std::nullopt,
                     std::make_shared<const Error>(std::move(cause))};
    }
    // Whether this error or one of its causes is of `kind`.
    bool holds(Kind kind) const;
    // The message followed by those of the causes ("a: b: c").
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace mcp
