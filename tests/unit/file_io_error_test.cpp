/*
 * Pins down how file errors become text for the user and how they survive the change into the
 * program's internal error type. An IoError starts from an errno, from a bare kind or from a
 * message of its own, and that origin decides which text comes out and whether the reading or
 * writing direction matters. The tables go through these origins in turn, and the last test
 * follows errors into core::Error and, where there is an errno, back again.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "file_io/io_error.hpp"
#include "support/file_io_texts.hpp"

using file_io::ErrorKind;
using file_io::io_error_text;
using file_io::IoError;

namespace {

using namespace testing_support::file_io_texts;

// Joins a shared sentence and its bracketed detail. Two C strings cannot be added directly, so the
// first becomes a std::string.
std::string with(const char* text, const char* suffix) {
    return std::string(text) + suffix;
}

}  // namespace

// Direction matters for some codes. EROFS is a permission problem when writing but a general
// failure with its number when reading, and EEXIST has its own sentence for writing alone. A full
// disk and an exhausted quota read the same both ways.
TEST(IoErrorText, OperatingSystemCodesReadingAndWriting) {
    struct Case {
        int code;
        std::string reading;
        std::string writing;
    };
    // The visible numbers are Linux's (EDQUOT is 122 here, 69 on macOS).
    const Case cases[] = {
        {EIO, with(kGeneralReading, " (오류 5)"), with(kGeneralWriting, " (오류 5)")},
        {ENOENT, "파일을 찾을 수 없습니다",
         "저장할 폴더를 찾을 수 없습니다. 다른 위치에 저장해 주세요."},
        {EACCES, kNoPermissionReading, kNoPermissionWriting},
        {EPERM, kNoPermissionReading, kNoPermissionWriting},
        {EROFS, with(kGeneralReading, " (오류 30)"), kNoPermissionWriting},
        {ENOSPC, kFull, kFull},
        {EDQUOT, kFull, kFull},
        {EEXIST, with(kGeneralReading, " (오류 17)"), kExists},
        {ENAMETOOLONG, with(kGeneralReading, " (오류 36)"), with(kGeneralWriting, " (오류 36)")},
        {EHWPOISON, with(kGeneralReading, " (오류 133)"), with(kGeneralWriting, " (오류 133)")},
    };
    // Each code is put through both directions, and the code is printed on failure because the
    // rows have no names.
    for (const Case& c : cases) {
        IoError error = IoError::os(c.code);
        EXPECT_EQ(io_error_text(error, false), c.reading) << c.code;
        EXPECT_EQ(io_error_text(error, true), c.writing) << c.code;
    }
}

// Without an errno there is no number to show, so the general sentence ends in the kind's name.
// Kinds with a sentence of their own, such as StorageFull, use it and add no name.
TEST(IoErrorText, KindOnlyErrorsNameTheirKind) {
    EXPECT_EQ(io_error_text(IoError::of_kind(ErrorKind::AlreadyExists), true), kExists);
    EXPECT_EQ(io_error_text(IoError::of_kind(ErrorKind::TimedOut), true),
              with(kGeneralWriting, " (TimedOut)"));
    EXPECT_EQ(io_error_text(IoError::of_kind(ErrorKind::WriteZero), false),
              with(kGeneralReading, " (WriteZero)"));
    EXPECT_EQ(io_error_text(IoError::of_kind(ErrorKind::StorageFull), false), kFull);
}

// A message written for the occasion wins over the standard sentences, even for NotFound and
// PermissionDenied, whose errno forms have texts of their own.
TEST(IoErrorText, OwnMessagesPassUnchangedWhateverTheKindAndDirection) {
    for (ErrorKind kind : {ErrorKind::NotFound, ErrorKind::PermissionDenied, ErrorKind::Other}) {
        IoError error = IoError::own(kind, kReadOnly);
        EXPECT_EQ(io_error_text(error, true), kReadOnly);
        EXPECT_EQ(io_error_text(error, false), kReadOnly);
    }
}

// Several codes may share a kind, as ENFILE and EMFILE do, so the kind cannot give back the errno.
// EHWPOISON stands for codes without a kind of their own.
TEST(IoError, ErrnoMapsToKinds) {
    const std::pair<int, ErrorKind> cases[] = {
        {EPERM, ErrorKind::PermissionDenied},  {ENOTSUP, ErrorKind::Unsupported},
        {ENOSYS, ErrorKind::Unsupported},      {ENFILE, ErrorKind::TooManyOpenFiles},
        {EMFILE, ErrorKind::TooManyOpenFiles}, {ENAMETOOLONG, ErrorKind::InvalidFilename},
        {ELOOP, ErrorKind::FilesystemLoop},    {ESTALE, ErrorKind::StaleNetworkFileHandle},
        {EXDEV, ErrorKind::CrossesDevices},    {EHWPOISON, ErrorKind::Uncategorized},
    };
    for (auto [code, kind] : cases) EXPECT_EQ(IoError::os(code).kind(), kind) << code;
}

// The plain text takes no direction. An errno gives the system's words and its number, and an own
// message stays as it is.
TEST(IoError, PlainTexts) {
    EXPECT_EQ(IoError::os(ENOENT).plain_text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::own(ErrorKind::Other, "파일 이름이 없습니다").plain_text(),
              "파일 이름이 없습니다");
    // The wording for a bare kind is left open; it just must not be empty.
    EXPECT_FALSE(IoError::of_kind(ErrorKind::TimedOut).plain_text().empty());
}

// The internal error keeps the sentence the page reads and, for a failed
// call, its errno, so that a caller further up can still tell the failure
// and IoError::from gives it back unchanged.
TEST(IoError, InternalErrorKeepsTheSentenceAndTheErrno) {
    struct Case {
        IoError error;
        bool writing;
        core::Error::Kind kind;
        std::int64_t code;
        std::string message;
    };
    // Errors that began as an errno must keep it under Kind::os. The own message and the bare kind
    // become Kind::other with code 0, so their message is what remains to tell them apart.
    const Case cases[] = {
        {IoError::os(ENOSPC), true, core::Error::Kind::os, ENOSPC, kFull},
        {IoError::os(ENOENT), false, core::Error::Kind::os, ENOENT, "파일을 찾을 수 없습니다"},
        {IoError::own(ErrorKind::InvalidData, "잘린 문서입니다"), false, core::Error::Kind::other,
         0, "잘린 문서입니다"},
        {IoError::of_kind(ErrorKind::WriteZero), true, core::Error::Kind::other, 0,
         io_error_text(IoError::of_kind(ErrorKind::WriteZero), true)},
    };
    for (const Case& c : cases) {
        auto failed = file_io::fail_io(c.error, c.writing);
        const core::Error& error = failed.error();
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.kind, c.kind) << c.message;
        EXPECT_EQ(error.code, c.code) << c.message;
        // The way back is tried for rows with an errno, since code 0 holds nothing to restore.
        if (c.code) {
            EXPECT_EQ(IoError::from(error).os_code(), c.error.os_code());
        }
    }
    // The plain variant keeps the errno in the same way but takes the undirected system text as
    // its message. described() must repeat that text without adding the number a second time.
    auto plain = file_io::fail_plain(IoError::os(EISDIR));
    EXPECT_EQ(plain.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(plain.error().code, EISDIR);
    EXPECT_EQ(plain.error().described(), "Is a directory (os error 21)");
}
