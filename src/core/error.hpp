// Errors as values. Every fallible operation of the program answers
// `core::Result<T>`; exceptions never leave a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace core {

struct Error {
    // Human-readable text. For operating-system failures this is the
    // operation that failed; `code` carries the errno value.
    std::string message;
    int code = 0;

    static Error text(std::string message) { return Error{std::move(message), 0}; }
    static Error os(int code, std::string what) { return Error{std::move(what), code}; }
    bool is_os() const { return code != 0; }
    // The message with the operating system's reason beside it, for logs and
    // start-up lines: "create /x/y: Permission denied (os error 13)".
    std::string described() const;
};

// The operating system's words for an errno value, with the number:
// "No such file or directory (os error 2)". Thread-safe.
std::string os_reason(int code);

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// What a command's body answers: the value, or the sentence the user reads.
template <class T>
using Answered = std::expected<T, std::string>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::text(std::move(message)));
}
inline std::unexpected<Error> fail_os(int code, std::string what) {
    return std::unexpected(Error::os(code, std::move(what)));
}

}  // namespace core

// Propagates the error of an expression of type std::expected<_, E>.
#define SORREL_TRY(expr)                                                             \
    do {                                                                             \
        auto sorrel_try_result_ = (expr);                                            \
        if (!sorrel_try_result_) return std::unexpected(sorrel_try_result_.error()); \
    } while (0)
