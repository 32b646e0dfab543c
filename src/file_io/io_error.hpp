// The one error value of every file operation, and the Korean sentence the
// user sees for it. An error carries a kind plus one of: the errno of the
// failed call, a message of our own (already a user sentence), or nothing.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace file_io {

// The kinds appear by name in messages ("(TimedOut)"), so their spelling is
// part of what the user sees.
enum class ErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutputError,
    Other,
    Uncategorized,
};

std::string_view kind_name(ErrorKind kind);
// The kind an errno value stands for; codes without a kind of their own are
// Uncategorized.
ErrorKind kind_of_errno(int code);

class IoError {
  public:
    // The errno of a failed system call.
    static IoError os(int code);
    // An error of our own; `message` is shown to the user unchanged.
    static IoError own(ErrorKind kind, std::string message);
    // Only a kind: failures of the I/O layer itself (a write that stops making
    // progress) and errors whose code is deliberately dropped.
    static IoError of_kind(ErrorKind kind);
    // A core::Error from code outside this module: its errno when it has one,
    // else its text as an own message of kind Other.
    static IoError from(const core::Error& error);

    ErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const;
    // The own message, when the error has one.
    const std::string* own_message() const;

    // The plain text: "<strerror> (os error N)", the own message, or a short
    // English description of the kind.
    std::string plain_text() const;

  private:
    enum class Payload : std::uint8_t { os, own, kind };
    IoError(ErrorKind kind, Payload payload, int code, std::string message)
        : kind_(kind), payload_(payload), code_(code), message_(std::move(message)) {}

    ErrorKind kind_;
    Payload payload_;
    int code_ = 0;
    std::string message_;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<IoError> fail_errno(int code) {
    return std::unexpected(IoError::os(code));
}

// The sentence the user sees. `writing` chooses the texts for saving; reads
// and inspections pass false. Own messages come back unchanged.
std::string io_error_text(const IoError& error, bool writing);

// `error` as the program's internal error, its message `sentence` (the text
// the user reads for it): kind os with the errno when it has one, so that
// IoError::from gives the same error back; else other.
core::Error to_error(const IoError& error, std::string sentence);
// The failure worded by io_error_text.
std::unexpected<core::Error> fail_io(const IoError& error, bool writing);
// The failure in its plain text, for answers that show the system's own
// words rather than the reading and saving sentences.
std::unexpected<core::Error> fail_plain(const IoError& error);

}  // namespace file_io
