// The error answer of every account, cloud, AI-connection, Copilot and MCP
// command, and how a backend gRPC status or the program's internal error
// (core::Error, converted where a command answers) becomes one. Plain values
// and pure functions: any thread, no shared state.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/request.hpp"

namespace account {

// Response metadata of one call, headers then trailers, keys in lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Metadata text of a value: printable ASCII (tab allowed) reads as text,
// anything else as unusable.
bool is_metadata_text(std::string_view value);

// The numbered gRPC status codes (0 to 16).
enum class Code : int {
    ok = 0,
    cancelled = 1,
    unknown = 2,
    invalid_argument = 3,
    deadline_exceeded = 4,
    not_found = 5,
    already_exists = 6,
    permission_denied = 7,
    resource_exhausted = 8,
    failed_precondition = 9,
    aborted = 10,
    out_of_range = 11,
    unimplemented = 12,
    internal = 13,
    unavailable = 14,
    data_loss = 15,
    unauthenticated = 16,
};

// "Ok", "Cancelled", … "Unauthenticated"; "Unknown" for numbers outside 0..16.
std::string_view code_name(int code);

// The outcome of a backend call that did not answer a message.
struct RpcStatus {
    int code = 0;
    std::string message;
    Metadata metadata;
    // Set when the client made this status itself from a local transport
    // failure (connection, TLS, HTTP/2) instead of receiving it.
    bool transport = false;

    static RpcStatus local(Code code, std::string message, bool transport = false) {
        return RpcStatus{static_cast<int>(code), std::move(message), {}, transport};
    }
    // The first value under `key` when it is metadata text, else nothing.
    std::optional<std::string_view> text(std::string_view key) const;
};

// The HTTP-like status the page sees for a backend status.
std::uint16_t http_status(const RpcStatus& status);

struct Failure {
    std::uint16_t status = 500;
    std::string message;
    std::optional<std::string> grpc;
    std::optional<std::string> retry_after;
    // Machine-readable reason from the backend. Native callers compare it;
    // it never reaches the page.
    std::optional<std::string> reason;

    // A failure with a fixed status and text.
    static Failure make(std::uint16_t status, std::string message) {
        return Failure{status, std::move(message), {}, {}, {}};
    }
    // Status 500 with any error's own text.
    static Failure other(std::string text) { return make(500, std::move(text)); }
    // The command's answer for an internal error: its status hint (500 when
    // it has none) with its message, and what a backend's status answer
    // carried beside them.
    static Failure of(const core::Error& error);
    static Failure from(RpcStatus status);
    // An error read from a server stream after the call itself succeeded:
    // as `from`, the message prefixed by "http <status>: ".
    static Failure mid_stream(RpcStatus status);

    // The page's JSON object: "status", "message", then "grpc" and
    // "retryAfter" only when present. Never the reason.
    core::Json to_json() const;
    // Appends the same keys to `object`, for frames that carry a tag first.
    void write_into(core::Json& object) const;
    // The command's error answer.
    ipc::Answer answer() const;
    // One diagnostic line naming all five fields.
    std::string debug_text() const;

    bool operator==(const Failure&) const = default;
};

// The internal error of a backend status: a `reply` with the status's
// number as its code, the status the page sees, and the status's name,
// retry wait and reason. Failure::of(backend_error(s)) is Failure::from(s).
core::Error backend_error(RpcStatus status);
// The same for an error read from a server stream after the call itself
// succeeded: its message prefixed by "http <status>: ".
core::Error mid_stream_error(RpcStatus status);

// A command's answer for `result`: its failure as Failure::of words it,
// else the value itself (json_forms.hpp answers values that have a form).
ipc::Answer json_answer(core::Result<core::Json> result);
// The same for a command that answers raw bytes.
ipc::Answer raw_answer(core::Result<core::Bytes> result);

// The edge of a Failure command's body: nothing thrown inside escapes, and
// what would have is a local failure (500), as for any other.
template <class F>
ipc::Answer guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Failure::other(e.what()).answer();
    } catch (...) {
        return Failure::other("internal error").answer();
    }
}

// The fixed texts that callers compare by status.
inline constexpr std::string_view kSignIn = "sign in";
inline constexpr std::string_view kAccountChanged = "account changed";

// The two as internal errors; a command answers Failure::of(them).
inline core::Error sign_in_error() {
    return core::Error::with_status(401, std::string(kSignIn));
}
inline core::Error account_changed_error() {
    return core::Error::with_status(409, std::string(kAccountChanged));
}
}  // namespace account
