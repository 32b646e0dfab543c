// The page's only road to documents, attachments and dropped pictures on disk.
// Every read and write is checked against what the user chose (grants.hpp)
// and the file policy; saves go through the safe replacement (replace.hpp)
// with its content and target checks, so a document changed on disk or moved
// since the page read it is never silently overwritten.
//
// Errors are the user sentences. Blocking file I/O: the commands call these
// inside their tasks, never on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "file_io/grants.hpp"
#include "file_io/held.hpp"
#include "ipc/request.hpp"

namespace file_io {

using core::Result;
using core::Status;

// The sentence of a refused grant, also used for writes through a folder grant
// that the folder rule refuses.
inline constexpr std::string_view kSaveNotGrantedText =
    "고른 위치에만 저장할 수 있습니다. 다른 이름으로 저장해 주세요.";

// A document's frame (frames.hpp) with its target key when the path resolves
// to an existing file. When the file is gone, bytes `held` has for the path
// holds for the path are answered instead; they are taken from the list by
// every read, and given back when the read fails.
Result<ipc::AnswerBytes> read_document_file(const GrantedPaths& grants, HeldDocuments& held,
                                            const std::filesystem::path& path);

// Saves the document of a raw write request body. Headers: "x-create-new"
// (create only), "x-document-sha256" (the content last read must still be on
// disk), "x-document-target" (the target key last read must still hold),
// "x-backup-original" (copy the current file to its backup first).
Status write_document_file(const GrantedPaths& grants, const ipc::Raw& request);

struct InspectedDocumentTarget {
    std::optional<std::string> key;
    std::optional<std::string> saved_key;  // only for a target not yet on disk
    std::vector<std::uint32_t> matches;    // indexes of open paths naming the same file
};
core::Json to_json(const InspectedDocumentTarget& inspected);

// Which file a save to `path` would really write, and which of `open_paths`
// already show it. No grant check: nothing is read or written.
Result<InspectedDocumentTarget> inspect_document_target(const std::filesystem::path& path,
                                                        const std::vector<std::string>& open_paths);

// An attachment the user picked or dropped, framed without a key; at most the
// policy's attachment size.
Result<ipc::AnswerBytes> read_attachment_file(const FileSelections& selections,
                                              const std::filesystem::path& path);

// A dropped picture's bytes, unframed.
Result<ipc::AnswerBytes> read_picture_file(const FileSelections& selections,
                                           const std::filesystem::path& path);

// Whether the page may open `path` as a document: an openable extension and a
// grant (consulted only when the extension passes).
bool can_read_document_file(const GrantedPaths& grants, const std::filesystem::path& path);

// The given paths, in order and with duplicates, whose own metadata can be
// read (a dangling link counts as existing). No grant check.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths);

}  // namespace file_io
