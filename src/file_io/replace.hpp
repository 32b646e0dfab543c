// The program's one way to put bytes into a file. New content is written
// whole to a temporary file beside the target, flushed to the device, checked
// and only then renamed over the target, and the folder is flushed after the
// rename so the swap itself survives a power cut. A reader therefore sees the
// old file or the new one, never a mixture, and a failure before the rename
// leaves the target untouched and no temporary file behind.
//
// Temporary names start with "." and end in ".writing" (beside a target) or
// are "." plus six random letters and digits (create-only writes), so folder
// listings that skip dot-names never mistake one for a document.
//
// Thread: any. Everything here blocks on the file system, so commands call
// it from their task or the blocking pool; the main thread only for a small
// record at exit. The functions take no locks; callers that need exclusion
// (per-account queues, drafts) hold their own around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "file_io/io_error.hpp"

namespace file_io {

using ByteView = std::span<const std::uint8_t>;

// The file a document path really names: symbolic links, "." and ".."
// resolved. `exists` tells whether the file existed when it was resolved.
struct DocumentTarget {
    std::filesystem::path path;
    bool exists = false;

    // The path resolved fully; for a missing file, its folder resolved fully
    // plus its name (exists false). A missing folder is NotFound.
    static IoResult<DocumentTarget> resolve(const std::filesystem::path& path);

    // The target key with the given exists flag. Passing true for a target
    // that does not exist yet gives the key it will have once saved.
    std::string key_with_existence(bool exists) const;
    std::string key() const { return key_with_existence(exists); }
};

// 64 lowercase hex digits: SHA-256 over one byte (1 when the file exists, 0
// when not) followed by the resolved path's bytes. The page carries it from a
// read to the next save to prove that the save still names the same file.
std::string target_key(const std::filesystem::path& resolved, bool exists);

// Resolves `path` and answers the resolved path when its key equals
// `expected_key` byte for byte; else "저장 대상이 바뀌었습니다. 다시 저장해 주세요.".
IoResult<std::filesystem::path> checked_target(const std::filesystem::path& path,
                                               std::string_view expected_key);

struct ExpectedTarget {
    std::filesystem::path path;
    std::string key;
};

// Optional checks of one replacement, run right before the rename. Only the
// document save passes any; every store writer passes the default.
struct WriteChecks {
    // Expected SHA-256 of the file currently at the target, hex in either case.
    std::optional<std::string> sha256;
    // The target the page was shown, with its key.
    std::optional<ExpectedTarget> target;

    // Succeeds when the checks hold for `path`.
    IoStatus verify(const std::filesystem::path& path) const;
};

// The steps of every writer here, for stores that lay out files themselves:
// writes all of `bytes` (EINTR and short writes retried), flushes a file to
// the device, and makes a rename in `folder` durable (a file system that
// cannot flush a folder, EINVAL, is not a failure).
IoStatus write_all(int fd, ByteView bytes);
IoStatus sync_fd(int fd);
IoStatus sync_folder(const std::filesystem::path& folder);

// Replaces or creates the file at `path`. A symbolic link is followed and the
// file it points to replaced (the link stays). A folder, or a file without any
// write permission bit, is refused with its own sentence. Should the folder
// flush after the rename fail, the new content is in place but the call
// answers that error: the save is not known to be durable.
IoStatus write_atomic_matching(const std::filesystem::path& path, ByteView bytes,
                               const WriteChecks& checks = {});

// The replacement through ".<name>.<pid>-<n>.writing" beside `target`, which
// is taken as is (links are not resolved here). The new file gets the old
// file's permission bits.
//
// Before it writes, it removes what killed writers left beside this target:
// files named as beside_temporary_name names this target's temporaries,
// whose pid is no running process on this machine and which were last
// changed more than 10 minutes ago. Nothing else is ever touched: not
// another target's temporaries, not a live writer's, not a look-alike name,
// not a link or folder, not the create-only temporaries (they carry no pid).
IoStatus write_beside(const std::filesystem::path& target, ByteView bytes,
                      const WriteChecks& checks = {});

// Whether `entry` is named as one of write_beside's temporaries of a target
// named `name` and no process with the pid in that name runs on this machine
// now: what a writer killed mid-write leaves behind. Age and file kind are
// the caller's to check.
bool abandoned_temporary(std::string_view entry, std::string_view name);

// The name of a temporary file beside a target named `name`, for the process
// `pid` and the counter value `counter` (both decimal text):
// "." name "." pid "-" counter ".writing". When that would pass the 255-byte
// limit of a file name, the `name` part is cut at a UTF-8 character boundary
// until the whole fits; everything else is kept.
std::string beside_temporary_name(std::string_view name, std::string_view pid,
                                  std::string_view counter);

// Creates a new file (exclusively: an existing one is AlreadyExists) holding
// `bytes`, flushed to the device; mode 0666 less the umask. On failure the
// file is removed.
IoStatus write_synced(const std::filesystem::path& path, ByteView bytes);

// Creates the file only if nothing exists at `path` (an existing file is left
// untouched and the result is AlreadyExists). Write and rename errors carry
// only their kind.
IoStatus write_new_atomic(const std::filesystem::path& path, ByteView bytes);

// The backup path: the extension replaced by "bak", or "bak" added when the
// name has none ("a.hwp" and "a" both give "a.bak").
std::optional<std::filesystem::path> backup_path(const std::filesystem::path& path);

// Copies the file (links followed) with its permissions to its backup path,
// replacing an older backup atomically. Refuses a folder or a read-only file
// with their sentences, and a file that is its own backup path (x.bak). The
// error's message is the user sentence.
core::Status backup_original(const std::filesystem::path& path);

}  // namespace file_io
