/*
 * Answers the page's requests to read, save and look up files on disk. The reads test the
 * extension and the user's choice before they open anything; documents and attachments then go out
 * as frames, pictures as bare bytes. A save takes the request body apart, tests the grant, and
 * ends in one of two writers, picked by a header. Two lookups, for save targets and for existing
 * paths, ask for no grant. Nothing is kept here between calls: grants, selections and held
 * documents come in as arguments.
 */
#include "file_io/documents.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "core/hex_ids.hpp"
#include "core/json_record.hpp"
#include "core/path_parts.hpp"
#include "file_io/frames.hpp"
#include "file_io/io_error.hpp"
#include "file_io/policy.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"

namespace file_io {
namespace {

constexpr std::string_view kPictureExtensions[] = {"png", "jpg", "jpeg", "gif", "bmp"};
constexpr std::string_view kAttachmentTooLargeText = "파일은 50MB까지 첨부할 수 있습니다";

// A path holding a NUL byte names no file; the C calls below would otherwise
// see only the part before it.
bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

IoError invalid_path() {
    return IoError::of_kind(ErrorKind::InvalidInput);
}

}  // namespace

Result<ipc::AnswerBytes> read_document_file(const GrantedPaths& grants, HeldDocuments& holder,
                                            const std::filesystem::path& path) {
    if (!has_extension(path, OPEN_EXTENSIONS))
        return core::fail("한글 문서(HWP·HWPX·HWT·HWTX·OWPML·HML)와 TXT 파일만 열 수 있습니다");
    if (!grants.file(path)) return core::fail("파일을 읽으려면 열기 창에서 먼저 골라 주세요.");
    // The target stays empty when the path cannot be resolved or names nothing on disk. The frame
    // then carries no key, and the open is tried on the path as requested, which gives the error
    // to report or lets the held bytes step in.
    std::optional<DocumentTarget> target;
    if (auto resolved = DocumentTarget::resolve(path); resolved && resolved->exists)
        target = std::move(*resolved);
    // Taking removes the entry from the list, so from here on this function owns the bytes. They
    // are used only if the file turns out to be missing; after a successful read of the file
    // itself they are dropped.
    auto held = holder.take_held(path);
    auto frame = frame_document(path, target, held ? &*held : nullptr);
    // The held bytes may be the document's only copy: a failed read must not
    // consume them.
    if (!frame && held) holder.hold(path, std::move(*held));
    return frame;
}

// The grant is tested on the path inside the body, before any header is looked at, so no
// combination of headers reaches the disk for a path that was not chosen.
Status write_document_file(const GrantedPaths& grants, const ipc::Raw& request) {
    const auto body = request.bytes();
    if (!body) return core::fail("문서 바이트는 원시 요청으로만 받는다");
    auto parsed = parse_write_body(*body);
    if (!parsed) return core::fail("쓰기 요청이 잘렸습니다");
    if (!core::is_valid_utf8(parsed->path)) return core::fail("경로를 읽을 수 없습니다");
    std::filesystem::path path(parsed->path);
    if (!grants.writable(path)) return core::fail(std::string(kSaveNotGrantedText));

    // Only the presence of the header counts, not its value. This branch returns before the check
    // and backup headers are read, so they have no effect on a create-only save.
    if (request.headers.get("x-create-new")) {
        auto written = write_new_atomic(path, parsed->document);
        if (!written) return fail_io(written.error(), true);
        return {};
    }

    // An absent header leaves its check unset; with neither header the write goes ahead with no
    // expectation about what is on disk.
    WriteChecks checks;
    auto sha = request.headers.get("x-document-sha256");
    auto key = request.headers.get("x-document-target");
    for (const auto& value : {sha, key})
        // A check header holds a digest or key (core::is_sha256_hex); anything
        // else (an empty value, a prefix such as "file-id:") is refused, so a
        // check is never silently skipped or made to fail in a way the page
        // cannot tell from a real change.
        if (value && !core::is_sha256_hex(*value))
            return core::fail("저장 요청의 확인 값을 읽을 수 없습니다");
    if (sha) checks.sha256 = std::string(*sha);
    // The key travels with the path it was read for, so that the writer can work out the key again
    // at save time and compare the two.
    if (key) checks.target = ExpectedTarget{path, std::string(*key)};

    if (request.headers.get("x-backup-original")) {
        struct stat st {};
        // stat follows links, so a link to a regular file is backed up too. When nothing exists
        // yet there is no original to keep, and the save continues without a backup.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto backed_up = backup_original(path);
            // A failed backup ends the save here, while the original is still untouched.
            if (!backed_up) return std::unexpected(std::move(backed_up.error()));
        }
    }

    auto written = write_atomic_matching(path, parsed->document, checks);
    if (!written) return fail_io(written.error(), true);
    return {};
}

namespace {

namespace jrec = core::json_record;

// Only answered.
const jrec::Table<InspectedDocumentTarget> kInspected{
    "struct InspectedDocumentTarget",
    {jrec::field<&InspectedDocumentTarget::key>("key", jrec::Presence::when_set),
     jrec::field<&InspectedDocumentTarget::saved_key>("savedKey", jrec::Presence::when_set),
     jrec::field<&InspectedDocumentTarget::matches>("matches")}};

}  // namespace

core::Json to_json(const InspectedDocumentTarget& inspected) {
    return kInspected.write(inspected);
}

// Compares files by their resolved paths, so an open document reached through a link still
// matches. An open path that cannot be resolved or no longer exists is passed over and does not
// fail the whole query.
Result<InspectedDocumentTarget> inspect_document_target(
    const std::filesystem::path& path, const std::vector<std::string>& open_paths) {
    if (has_nul(path.native())) return fail_io(invalid_path(), false);
    auto target = DocumentTarget::resolve(path);
    if (!target) return fail_io(target.error(), false);
    InspectedDocumentTarget out;
    out.key = target->key();
    if (target->exists) {
        for (std::size_t i = 0; i < open_paths.size(); ++i) {
            if (has_nul(open_paths[i])) continue;
            auto open = DocumentTarget::resolve(open_paths[i]);
            if (open && open->exists && core::same_path(open->path, target->path))
                out.matches.push_back(static_cast<std::uint32_t>(i));
        }
    } else {
        // The key depends on whether the file exists, so the one given above stops holding once
        // the save creates it. This is the key the same target will have afterwards.
        out.saved_key = target->key_with_existence(true);
    }
    return out;
}

Result<ipc::AnswerBytes> read_attachment_file(const FileSelections& selections,
                                              const std::filesystem::path& path) {
    if (!selections.dropped.contains(path) && !selections.picked.contains(path))
        return core::fail("선택하거나 창에 끌어다 놓은 파일만 첨부할 수 있습니다.");
    if (!has_extension(path, ATTACHMENT_EXTENSIONS))
        return core::fail("지원하지 않는 첨부 파일 형식입니다");
    const std::uint64_t limit = FILE_POLICY->attachment_file_bytes;
    struct stat st {};
    if (has_nul(path.native())) return fail_plain(invalid_path());
    // Looking at the size by path first refuses an oversized file before it is opened. The answer
    // may be out of date by the time of the open, which is why the size is tested again below.
    if (::stat(path.c_str(), &st) != 0) return fail_plain(IoError::os(errno));
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return core::fail(std::string(kAttachmentTooLargeText));
    // The read itself checks the file it opened: a FIFO or device in the
    // attachment's place is refused, never waited on or read without end.
    auto file = RegularFile::open(path);
    if (!file) return fail_io(file.error(), false);
    // A file that was swapped or grew past the limit since is refused the same.
    if (file->size() > limit) return core::fail(std::string(kAttachmentTooLargeText));
    // The limit goes along once more because the file can still grow between the size test and the
    // end of the read. Passing no target makes the key length 0.
    auto frame = frame_content(path, std::nullopt, &*file, nullptr, limit);
    if (!frame) {
        // Exceeding the limit during the read gets the same sentence as the two earlier size
        // tests, so the page sees one answer whichever of them caught it.
        if (frame.error().kind() == ErrorKind::FileTooLarge)
            return core::fail(std::string(kAttachmentTooLargeText));
        return fail_io(frame.error(), false);
    }
    return std::move(*frame);
}

Result<ipc::AnswerBytes> read_picture_file(const FileSelections& selections,
                                           const std::filesystem::path& path) {
    // Only drops are consulted: a file picked in the attachment panel is refused here, although
    // read_attachment_file accepts it.
    if (!selections.dropped.contains(path))
        return core::fail("창에 끌어다 놓은 그림만 넣을 수 있습니다");
    if (!has_extension(path, std::span<const std::string_view>(kPictureExtensions)))
        return core::fail("PNG, JPEG, GIF, BMP 그림만 넣을 수 있습니다");
    auto file = RegularFile::open(path);
    if (!file) return fail_plain(file.error());
    ipc::AnswerBytes bytes;
    if (auto read = file->read_into(bytes); !read) return fail_plain(read.error());
    return bytes;
}

bool can_read_document_file(const GrantedPaths& grants, const std::filesystem::path& path) {
    return has_extension(path, OPEN_EXTENSIONS) && grants.file(path);
}

std::vector<std::string> existing_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        struct stat st {};
        // lstat looks at the link itself, not at what it points to. A path holding a NUL is left
        // out, since otherwise its leading part would be tested in its place.
        if (!has_nul(path) && ::lstat(path.c_str(), &st) == 0) out.push_back(path);
    }
    return out;
}

}  // namespace file_io
