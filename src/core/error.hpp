// Errors as values; exceptions never leave a module boundary. `Error` is
// the program's one internal error: a kind that callers act on, the text,
// the failure beneath it, the status a command would answer for it, and
// what a backend's status answer said beside its text. Modules carry it as
// `core::Result<T>` or `core::Status` and convert it once, where a command
// answers, into the shape the page receives: a plain message
// (`ipc::Answer::message`), `account::Failure` (`Failure::of`), or a typed
// failure (`ocr::DownloadError::of`, `mcp::CallFailure`). Argument decoders
// are that edge themselves and answer the page's refusal text directly.
// Two narrower values stay beneath it, where their callers word them: file
// operations' `file_io::IoError`, whose errno kinds name the sentences
// users read (`file_io::to_error` makes this error of one), and record
// readers' positioned `core::json_reader::Error`.
//
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace core {

struct Error {
    // What went wrong, as far as a caller decides anything by it. Most
    // failures are `other`; the rest are named where some caller acts on
    // them (retries, drops a connection, maps them to a status).
    enum class Kind : std::uint8_t {
        other,               // a local failure with nothing more to say
        os,                  // a system call failed; `code` is its errno
        invalid,             // the caller's input cannot be used
        not_found,           // what was asked for is not there
        refused,             // not allowed here, or the peer refused it (a status, a redirect)
        reply,               // the peer answered with its protocol's error; `code` is its code
        unauthorized,        // the peer demands authorization
        insufficient_scope,  // the peer says the granted scope is too small
        oauth,               // the authorising layer failed (discovery, refresh, store)
        session_ended,       // the peer no longer knows the session
        protocol,            // a malformed answer: bad JSON or events, no reply
        too_large,           // past a size limit
        network,             // the transfer itself failed (resolution, connection, TLS)
        timed_out,           // a time limit passed
        cancelled,           // stopped by the caller
        aborted,             // a body source or sink said stop
        request,             // a request failed; the cause says why
    };

    Kind kind = Kind::other;
    // Human-readable text. For operating-system failures this is the
    // operation that failed; `code` carries the errno value.
    std::string message;
    // The errno of an `os` failure, the peer's code of a `reply`; else 0.
    std::int64_t code = 0;
    // The HTTP-like status a command answering `account::Failure` reports
    // for this error; 500 when not given.
    std::optional<std::uint16_t> status;
    // The failure this one was caused by.
    std::shared_ptr<const Error> cause;

    // What a backend's status answer carried beside its text (its `code` is
    // then the status's number): callers act on these (the cloud queue waits
    // or gives up by them) and the account answer shows the first two.
    struct Reply {
        // The status's name, e.g. "Unavailable".
        std::string name;
        // The wait the backend asked for before a retry, as it gave it.
        std::optional<std::string> retry_after;
        // The backend's machine-readable reason.
        std::optional<std::string> reason;

        bool operator==(const Reply&) const = default;
    };
    // Set only on a backend's status answers.
    std::optional<Reply> reply;

    static Error make(Kind kind, std::string message) {
        return Error{kind, std::move(message), 0, std::nullopt, nullptr, std::nullopt};
    }
    // This error with `cause` below it.
    static Error wrap(Kind kind, std::string message, Error cause) {
        return Error{kind,
                     std::move(message),
                     0,
                     std::nullopt,
                     std::make_shared<const Error>(std::move(cause)),
                     std::nullopt};
    }
    static Error text(std::string message) { return make(Kind::other, std::move(message)); }
    static Error os(int code, std::string what) {
        return Error{Kind::os, std::move(what), code, std::nullopt, nullptr, std::nullopt};
    }
    // A failure whose command answers `status` with `message`.
    static Error with_status(std::uint16_t status, std::string message) {
        return Error{Kind::other, std::move(message), 0, status, nullptr, std::nullopt};
    }
    // An operation stopped by its caller, or replaced by a newer one:
    // answered 499 "canceled".
    static Error canceled() {
        return Error{Kind::cancelled, "canceled", 0, 499, nullptr, std::nullopt};
    }

    bool is_os() const { return kind == Kind::os; }
    // Whether this error or one of its causes is of `kind`.
    bool holds(Kind wanted) const;
    // The message followed by those of the causes ("a: b: c"), each
    // operating-system failure with its reason beside it unless its message
    // already ends with the system's words, for logs and start-up lines:
    // "create /x/y: Permission denied (os error 13)".
    std::string described() const;
};

// The operating system's words for an errno value, with the number:
// "No such file or directory (os error 2)". Thread-safe.
std::string os_reason(int code);

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::text(std::move(message)));
}
inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
    return std::unexpected(Error::make(kind, std::move(message)));
}
inline std::unexpected<Error> fail_os(int code, std::string what) {
    return std::unexpected(Error::os(code, std::move(what)));
}
// A failure whose command answers `status` with `message`.
inline std::unexpected<Error> fail_status(std::uint16_t status, std::string message) {
    return std::unexpected(Error::with_status(status, std::move(message)));
}
inline std::unexpected<Error> fail_canceled() {
    return std::unexpected(Error::canceled());
}

}  // namespace core

// Propagates the error of an expression of type std::expected<_, E>.
#define SORREL_TRY(expr)                                                             \
    do {                                                                             \
        auto sorrel_try_result_ = (expr);                                            \
        if (!sorrel_try_result_) return std::unexpected(sorrel_try_result_.error()); \
    } while (0)
