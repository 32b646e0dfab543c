/*
 * Turns the outcome of a backend call into the answer a command gives. backend_error picks an
 * HTTP-like number with http_status and copies two metadata texts out of the status; Failure::of
 * then flattens that error into the fields the page and native callers read. Failure::from and
 * Failure::mid_stream run both steps at once, the second with the number put before the message.
 * json_answer and raw_answer end a command by choosing between its value and such a failure. No
 * state is kept between calls.
 */
#include "account/failure.hpp"

#include <array>

namespace account {

// Bytes from 0x80 up fail the upper bound, so non-ASCII UTF-8 text is refused. Empty text passes.
bool is_metadata_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

std::string_view code_name(int code) {
    // Indexed by the code itself, so the order has to stay that of enum Code.
    static constexpr std::array<std::string_view, 17> names = {
        "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    // Compared while still signed: a negative code cast to size_t would become a huge index.
    if (code < 0 || code >= static_cast<int>(names.size())) return "Unknown";
    return names[static_cast<std::size_t>(code)];
}

std::optional<std::string_view> RpcStatus::text(std::string_view key) const {
    for (const auto& [k, v] : metadata) {
        if (k != key) continue;
        // Only the first value counts, usable or not.
        if (!is_metadata_text(v)) return std::nullopt;
        // The view points into this status's metadata and must not outlive it.
        return std::string_view(v);
    }
    return std::nullopt;
}

namespace {

bool is_transport_level(const RpcStatus& status) {
    return status.transport || status.message.starts_with("h2 protocol error") ||
           status.message.starts_with("transport error");
}

// A gateway in front of the backend answered instead of the backend.
bool names_gateway_failure(std::string_view message) {
    constexpr std::string_view marker = "while receiving response with status: ";
    for (auto at = message.find(marker); at != std::string_view::npos;
         at = message.find(marker, at + 1)) {
        // A marker at the very end leaves an empty rest, which matches no number.
        std::string_view rest = message.substr(at + marker.size());
        if (rest.starts_with("502") || rest.starts_with("503") || rest.starts_with("504"))
            return true;
    }
    return false;
}

// "x-upstream-status" as an unsigned 16-bit decimal: an optional "+", then
// digits only.
std::optional<std::uint16_t> parse_upstream(std::string_view text) {
    // One sign only: "+502" reads as 502, while "++502" stops at the second plus and "+" alone is
    // empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot wrap, however long
        // the text.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> copy_text(const RpcStatus& status, std::string_view key) {
    auto value = status.text(key);
    if (!value) return std::nullopt;
    return std::string(*value);
}

}  // namespace

std::uint16_t http_status(const RpcStatus& status) {
    switch (static_cast<Code>(status.code)) {
        case Code::cancelled:
            return is_transport_level(status) ? 503 : 500;
        case Code::unknown:
        case Code::internal:
            // The condition covers both tests: an internal status whose message names a gateway
            // 502 gives 503, and one with neither sign gives 500.
            return is_transport_level(status) || names_gateway_failure(status.message) ? 503 : 500;
        case Code::invalid_argument:
            return 400;
        case Code::deadline_exceeded:
            return 504;
        case Code::not_found:
            return 404;
        case Code::permission_denied:
            return 403;
        case Code::resource_exhausted:
            // The whole message has to be "busy"; any other wording counts as used-up quota, 402.
            return status.message == "busy" ? 429 : 402;
        case Code::failed_precondition:
            return 412;
        case Code::out_of_range:
            return 413;
        case Code::unimplemented:
            return 501;
        case Code::unauthenticated:
            return 401;
        case Code::unavailable: {
            auto text = status.text("x-upstream-status");
            // A 503 from this case means there was no readable upstream number, since an upstream
            // 503 becomes 502 below.
            if (!text) return 503;
            auto upstream = parse_upstream(*text);
            if (!upstream) return 503;
            // The backend's own session and quota answers from upstream are
            // not the user's: they become a plain upstream failure.
            if (*upstream == 401 || *upstream == 402 || *upstream == 503) return 502;
            return *upstream;
        }
        // ok, already_exists, aborted, data_loss and numbers outside 0 to 16 end here.
        default:
            return 500;
    }
}

core::Error backend_error(RpcStatus status) {
    core::Error error = core::Error::make(core::Error::Kind::reply, {});
    error.code = status.code;
    error.status = http_status(status);
    error.reply = core::Error::Reply{std::string(code_name(status.code)),
                                     copy_text(status, "x-upstream-retry-after"),
                                     copy_text(status, "x-brindle-reason")};
    // Moved last because http_status reads the message: emptied earlier, "busy" would give 402
    // instead of 429.
    error.message = std::move(status.message);
    return error;
}

Failure Failure::of(const core::Error& error) {
    Failure failure = make(error.status.value_or(500), error.message);
    if (error.reply) {
        failure.grpc = error.reply->name;
        failure.retry_after = error.reply->retry_after;
        failure.reason = error.reply->reason;
    }
    return failure;
}

Failure Failure::from(RpcStatus status) {
    return of(backend_error(std::move(status)));
}

// Relies on backend_error always setting the status. An unavailable status with message "gone" and
// no metadata becomes "http 503: gone".
core::Error mid_stream_error(RpcStatus status) {
    core::Error error = backend_error(std::move(status));
    error.message = "http " + std::to_string(*error.status) + ": " + error.message;
    return error;
}

Failure Failure::mid_stream(RpcStatus status) {
    return of(mid_stream_error(std::move(status)));
}

void Failure::write_into(core::Json& object) const {
    object["status"] = status;
    object["message"] = message;
    if (grpc) object["grpc"] = *grpc;
    if (retry_after) object["retryAfter"] = *retry_after;
}

core::Json Failure::to_json() const {
    core::Json object = core::Json::object();
    write_into(object);
    return object;
}

ipc::Answer Failure::answer() const {
    return ipc::Answer::error(to_json());
}

ipc::Answer json_answer(core::Result<core::Json> result) {
    if (!result) return Failure::of(result.error()).answer();
    return ipc::Answer::ok(std::move(*result));
}

ipc::Answer raw_answer(core::Result<core::Bytes> result) {
    if (!result) return Failure::of(result.error()).answer();
    return ipc::Answer::raw(std::move(*result));
}

// Texts are dumped as JSON, so a line break in a message stays escaped and an unquoted absent
// differs from the text "absent".
std::string Failure::debug_text() const {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? core::dump_json(*value) : std::string("absent");
    };
    return "Failure { status: " + std::to_string(status) +
           ", message: " + core::dump_json(message) + ", grpc: " + optional(grpc) +
           ", retry_after: " + optional(retry_after) + ", reason: " + optional(reason) + " }";
}

}  // namespace account
