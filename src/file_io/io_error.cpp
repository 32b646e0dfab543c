/*
 * Sorts operating system error numbers into kinds and words errors for the user or in plain
 * English. A failed call's errno enters through IoError::os, which keeps both the number and its
 * kind; other errors carry a message or a kind alone, and the payload tag says which of these
 * holds. On the way out, fail_io takes its sentence from io_error_text and fail_plain from
 * plain_text, and both finish in to_error, which keeps the errno so that IoError::from can rebuild
 * the same error later. Nothing here holds state between calls.
 */
#include "file_io/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace file_io {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The returned views refer to string literals and stay valid for the whole
// run.
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case ErrorKind::ConnectionReset:
            return "ConnectionReset";
        case ErrorKind::HostUnreachable:
            return "HostUnreachable";
        case ErrorKind::NetworkUnreachable:
            return "NetworkUnreachable";
        case ErrorKind::ConnectionAborted:
            return "ConnectionAborted";
        case ErrorKind::NotConnected:
            return "NotConnected";
        case ErrorKind::AddrInUse:
            return "AddrInUse";
        case ErrorKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case ErrorKind::NetworkDown:
            return "NetworkDown";
        case ErrorKind::BrokenPipe:
            return "BrokenPipe";
        case ErrorKind::AlreadyExists:
            return "AlreadyExists";
        case ErrorKind::WouldBlock:
            return "WouldBlock";
        case ErrorKind::NotADirectory:
            return "NotADirectory";
        case ErrorKind::IsADirectory:
            return "IsADirectory";
        case ErrorKind::DirectoryNotEmpty:
            return "DirectoryNotEmpty";
        case ErrorKind::ReadOnlyFilesystem:
            return "ReadOnlyFilesystem";
        case ErrorKind::FilesystemLoop:
            return "FilesystemLoop";
        case ErrorKind::StaleNetworkFileHandle:
            return "StaleNetworkFileHandle";
        case ErrorKind::InvalidInput:
            return "InvalidInput";
        case ErrorKind::InvalidData:
            return "InvalidData";
        case ErrorKind::TimedOut:
            return "TimedOut";
        case ErrorKind::WriteZero:
            return "WriteZero";
        case ErrorKind::StorageFull:
            return "StorageFull";
        case ErrorKind::NotSeekable:
            return "NotSeekable";
        case ErrorKind::QuotaExceeded:
            return "QuotaExceeded";
        case ErrorKind::FileTooLarge:
            return "FileTooLarge";
        case ErrorKind::ResourceBusy:
            return "ResourceBusy";
        case ErrorKind::ExecutableFileBusy:
            return "ExecutableFileBusy";
        case ErrorKind::Deadlock:
            return "Deadlock";
        case ErrorKind::CrossesDevices:
            return "CrossesDevices";
        case ErrorKind::TooManyLinks:
            return "TooManyLinks";
        case ErrorKind::InvalidFilename:
            return "InvalidFilename";
        case ErrorKind::ArgumentListTooLong:
            return "ArgumentListTooLong";
        case ErrorKind::Interrupted:
            return "Interrupted";
        case ErrorKind::Unsupported:
            return "Unsupported";
        case ErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case ErrorKind::OutOfMemory:
            return "OutOfMemory";
        case ErrorKind::InProgress:
            return "InProgress";
        case ErrorKind::TooManyOpenFiles:
            return "TooManyOpenFiles";
        case ErrorKind::InputOutputError:
            return "InputOutputError";
        case ErrorKind::Other:
            return "Other";
        case ErrorKind::Uncategorized:
            return "Uncategorized";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Uncategorized";
}

namespace {

// Shown only in plain texts of kind-only errors.
std::string_view kind_description(ErrorKind kind) {
    // Worded apart from kind_name: NotFound reads "entity not found" here and "NotFound" there. A
    // new kind needs a case in both switches, or it falls through to the uncategorized text.
    switch (kind) {
        case ErrorKind::NotFound:
            return "entity not found";
        case ErrorKind::PermissionDenied:
            return "permission denied";
        case ErrorKind::ConnectionRefused:
            return "connection refused";
        case ErrorKind::ConnectionReset:
            return "connection reset";
        case ErrorKind::HostUnreachable:
            return "host unreachable";
        case ErrorKind::NetworkUnreachable:
            return "network unreachable";
        case ErrorKind::ConnectionAborted:
            return "connection aborted";
        case ErrorKind::NotConnected:
            return "not connected";
        case ErrorKind::AddrInUse:
            return "address in use";
        case ErrorKind::AddrNotAvailable:
            return "address not available";
        case ErrorKind::NetworkDown:
            return "network down";
        case ErrorKind::BrokenPipe:
            return "broken pipe";
        case ErrorKind::AlreadyExists:
            return "entity already exists";
        case ErrorKind::WouldBlock:
            return "operation would block";
        case ErrorKind::NotADirectory:
            return "not a directory";
        case ErrorKind::IsADirectory:
            return "is a directory";
        case ErrorKind::DirectoryNotEmpty:
            return "directory not empty";
        case ErrorKind::ReadOnlyFilesystem:
            return "read-only filesystem or storage medium";
        case ErrorKind::FilesystemLoop:
            return "filesystem loop or indirection limit";
        case ErrorKind::StaleNetworkFileHandle:
            return "stale network file handle";
        case ErrorKind::InvalidInput:
            return "invalid input parameter";
        case ErrorKind::InvalidData:
            return "invalid data";
        case ErrorKind::TimedOut:
            return "timed out";
        case ErrorKind::WriteZero:
            return "write zero";
        case ErrorKind::StorageFull:
            return "no storage space";
        case ErrorKind::NotSeekable:
            return "seek on unseekable file";
        case ErrorKind::QuotaExceeded:
            return "quota exceeded";
        case ErrorKind::FileTooLarge:
            return "file too large";
        case ErrorKind::ResourceBusy:
            return "resource busy";
        case ErrorKind::ExecutableFileBusy:
            return "executable file busy";
        case ErrorKind::Deadlock:
            return "deadlock";
        case ErrorKind::CrossesDevices:
            return "cross-device link or rename";
        case ErrorKind::TooManyLinks:
            return "too many links";
        case ErrorKind::InvalidFilename:
            return "invalid filename";
        case ErrorKind::ArgumentListTooLong:
            return "argument list too long";
        case ErrorKind::Interrupted:
            return "operation interrupted";
        case ErrorKind::Unsupported:
            return "unsupported";
        case ErrorKind::UnexpectedEof:
            return "unexpected end of file";
        case ErrorKind::OutOfMemory:
            return "out of memory";
        case ErrorKind::InProgress:
            return "in progress";
        case ErrorKind::TooManyOpenFiles:
            return "too many open files";
        case ErrorKind::InputOutputError:
            return "input/output error";
        case ErrorKind::Other:
            return "other error";
        case ErrorKind::Uncategorized:
            return "uncategorized error";
    }
    return "uncategorized error";
}

}  // namespace

// Several numbers may share a kind, so the errno cannot be recovered from the kind; IoError::os
// stores the number beside it for that reason.
ErrorKind kind_of_errno(int code) {
    switch (code) {
        // Both refusals become one kind, so callers and the user's sentence treat them alike; only
        // the stored number tells them apart.
        case EPERM:
        case EACCES:
            return ErrorKind::PermissionDenied;
        case ENOENT:
            return ErrorKind::NotFound;
        case EINTR:
            return ErrorKind::Interrupted;
        case EIO:
            return ErrorKind::InputOutputError;
        case E2BIG:
            return ErrorKind::ArgumentListTooLong;
        case EDEADLK:
            return ErrorKind::Deadlock;
        case ENOMEM:
            return ErrorKind::OutOfMemory;
        case EBUSY:
            return ErrorKind::ResourceBusy;
        case EEXIST:
            return ErrorKind::AlreadyExists;
        case EXDEV:
            return ErrorKind::CrossesDevices;
        case ENOTDIR:
            return ErrorKind::NotADirectory;
        case EISDIR:
            return ErrorKind::IsADirectory;
        case EINVAL:
            return ErrorKind::InvalidInput;
        // The system-wide limit and the per-process limit on open files are not told apart by
        // kind.
        case ENFILE:
        case EMFILE:
            return ErrorKind::TooManyOpenFiles;
        case ETXTBSY:
            return ErrorKind::ExecutableFileBusy;
        case EFBIG:
            return ErrorKind::FileTooLarge;
        case ENOSPC:
            return ErrorKind::StorageFull;
        case ESPIPE:
            return ErrorKind::NotSeekable;
        case EROFS:
            return ErrorKind::ReadOnlyFilesystem;
        case EMLINK:
            return ErrorKind::TooManyLinks;
        case EPIPE:
            return ErrorKind::BrokenPipe;
        // EWOULDBLOCK is the same number on Linux, so a second label for it would not compile
        // there.
        case EAGAIN:
            return ErrorKind::WouldBlock;
        case EINPROGRESS:
            return ErrorKind::InProgress;
        case ENOTSUP:  // the same number as EOPNOTSUPP on Linux
        case ENOSYS:
            return ErrorKind::Unsupported;
        case EADDRINUSE:
            return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return ErrorKind::AddrNotAvailable;
        case ENETDOWN:
            return ErrorKind::NetworkDown;
        case ENETUNREACH:
            return ErrorKind::NetworkUnreachable;
        case ECONNABORTED:
            return ErrorKind::ConnectionAborted;
        case ECONNRESET:
            return ErrorKind::ConnectionReset;
        case ENOTCONN:
            return ErrorKind::NotConnected;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case ECONNREFUSED:
            return ErrorKind::ConnectionRefused;
        case ELOOP:
            return ErrorKind::FilesystemLoop;
        case ENAMETOOLONG:
            return ErrorKind::InvalidFilename;
        case EHOSTUNREACH:
            return ErrorKind::HostUnreachable;
        case ENOTEMPTY:
            return ErrorKind::DirectoryNotEmpty;
        case EDQUOT:
            return ErrorKind::QuotaExceeded;
        case ESTALE:
            return ErrorKind::StaleNetworkFileHandle;
        // The number is not lost here: ENODEV, 19 on Linux, becomes Uncategorized, and
        // io_error_text still ends its general sentence with "(오류 19)".
        default:
            return ErrorKind::Uncategorized;
    }
}

// The message stays empty because the texts are derived from the code when asked for. Any number
// is accepted: 0 gives an Uncategorized error that still counts as having an errno.
IoError IoError::os(int code) {
    return IoError(kind_of_errno(code), Payload::os, code, {});
}

// The 0 is only a filler, which os_code does not report for this payload. The kind serves callers
// that test it and does not affect the wording, since both text functions return the message as it
// is.
IoError IoError::own(ErrorKind kind, std::string message) {
    return IoError(kind, Payload::own, 0, std::move(message));
}

// With neither number nor message, the general sentence of io_error_text ends in the kind's name,
// as in "(TimedOut)".
IoError IoError::of_kind(ErrorKind kind) {
    return IoError(kind, Payload::kind, 0, {});
}

// For an errno error the incoming message is dropped, since the texts can be made again from the
// code. For the rest the message is all that is kept: whatever kind the core error had, the result
// is Other.
IoError IoError::from(const core::Error& error) {
    if (error.is_os()) return os(error.code);
    return own(ErrorKind::Other, error.message);
}

// Starts as a plain text error and is raised to kind os only when there is an errno. ENOSPC, 28 on
// Linux, comes back from IoError::from as StorageFull with code 28, whereas a kind-only TimedOut
// comes back as Other with `sentence` as its own message. A caller that must branch on the kind of
// an error without errno has to do so before this conversion.
core::Error to_error(const IoError& error, std::string sentence) {
    core::Error out = core::Error::text(std::move(sentence));
    // Tests whether a code is present, not whether it is nonzero.
    if (auto code = error.os_code()) {
        out.kind = core::Error::Kind::os;
        out.code = *code;
    }
    return out;
}

// `writing` picks only the sentence; the errno passed on is the same either way.
std::unexpected<core::Error> fail_io(const IoError& error, bool writing) {
    return std::unexpected(to_error(error, io_error_text(error, writing)));
}

std::unexpected<core::Error> fail_plain(const IoError& error) {
    return std::unexpected(to_error(error, error.plain_text()));
}

// The payload decides, not the number: code_ is 0 for the other payloads and would otherwise pass
// for an errno.
std::optional<int> IoError::os_code() const {
    if (payload_ != Payload::os) return std::nullopt;
    return code_;
}

// The pointer leads into this error, so it must not be used after the error is destroyed or
// assigned to. It is non-null even when the own message is empty.
const std::string* IoError::own_message() const {
    return payload_ == Payload::own ? &message_ : nullptr;
}

// Uses the one field that the payload makes meaningful; kind_ is consulted only when there is
// nothing more exact.
std::string IoError::plain_text() const {
    switch (payload_) {
        case Payload::os:
            return core::os_reason(code_);
        case Payload::own:
            return message_;
        case Payload::kind:
            return std::string(kind_description(kind_));
    }
    // Not reached for the three payloads; it gives the function a result on every path.
    return message_;
}

// Goes from the most specific text to the least: the own message, then a fixed sentence for kinds
// the user can act on, then a general sentence with a detail in brackets. Cases that `break` take
// the general one. EIO, 5 on Linux, while reading gives "파일을 읽지 못했습니다. 다시 열어 주세요. (오류 5)"; a
// kind-only WriteZero while writing ends in "(WriteZero)".
std::string io_error_text(const IoError& error, bool writing) {
    // Must come before the switch, or an own message of kind NotFound would be replaced by the
    // stock sentence for that kind.
    if (const std::string* own = error.own_message()) return *own;
    constexpr std::string_view kGeneralReading = "파일을 읽지 못했습니다. 다시 열어 주세요.";
    constexpr std::string_view kGeneralWriting = "다시 저장하거나 다른 위치에 저장해 주세요.";
    constexpr std::string_view kNoPermissionWriting =
        "이 위치에 저장할 권한이 없습니다. 다른 위치에 저장해 주세요.";
    switch (error.kind()) {
        // When writing, a missing path is put down to the folder, because the file itself need not
        // exist yet.
        case ErrorKind::NotFound:
            return writing ? "저장할 폴더를 찾을 수 없습니다. 다른 위치에 저장해 주세요."
                           : "파일을 찾을 수 없습니다";
        case ErrorKind::PermissionDenied:
            return writing ? std::string(kNoPermissionWriting)
                           : "이 파일을 열 권한이 없습니다. 파일의 권한을 확인해 주세요.";
        // Has a sentence of its own only for saving. A read with EEXIST, 17 on Linux, gets the
        // general reading text and "(오류 17)".
        case ErrorKind::AlreadyExists:
            if (writing)
                return "같은 이름의 파일이 이미 있습니다. 다른 이름이나 폴더를 골라 주세요.";
            break;
        // A read-only filesystem shares the no-permission sentence when saving, as the user's way
        // out is the same: choose another place. A read takes the general text.
        case ErrorKind::ReadOnlyFilesystem:
            if (writing) return std::string(kNoPermissionWriting);
            break;
        // A full disk and a used-up quota call for the same action, so they share a sentence;
        // `writing` is not consulted.
        case ErrorKind::StorageFull:
        case ErrorKind::QuotaExceeded:
            return "저장 공간이 부족합니다. 공간을 비운 뒤 다시 저장해 주세요.";
        default:
            break;
    }
    std::string text(writing ? kGeneralWriting : kGeneralReading);
    // The errno is preferred to the kind's name because it is more exact: several numbers can
    // share one kind, and many have none.
    if (auto code = error.os_code())
        text += " (오류 " + std::to_string(*code) + ")";
    else
        text += " (" + std::string(kind_name(error.kind())) + ")";
    return text;
}

}  // namespace file_io
