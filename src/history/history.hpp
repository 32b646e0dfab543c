// History snapshots: copies of a document as it was at chosen moments, kept
// in the folder "history" of the application data folder as two files per
// entry, <id>.json (the metadata exactly as the page sent it) and
// <id>.snapshot (the document bytes exactly as sent). The bytes are never
// looked into; the metadata only names the files (id) and orders the list
// (createdAt, newest first). Nothing expires and there is no limit.
//
// Blocking file I/O: call from a command task, never from the main thread.
// No state of its own: each file is replaced atomically on its own, so a
// reader sees the old or the new file, never a mixture, and the changes of
// the folder (saves, deletes, clearing) land in the order their requests
// arrived: each runs in a `turn` of the folder's ordered writer (a default
// Turn changes the folder at once).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "file_io/ordered_writer.hpp"
#include "ipc/answer_bytes.hpp"
#include "ipc/dispatcher.hpp"

namespace history {

inline constexpr std::string_view kFolder = "history";
inline constexpr std::string_view kBadIdText = "이력 id가 올바르지 않습니다";
inline constexpr std::string_view kTruncatedText = "이력 저장 요청이 잘렸습니다";
inline constexpr std::string_view kNotRawText = "이력 스냅샷은 원시 요청으로만 받는다";
inline constexpr std::string_view kUnreadableText = "이력 스냅샷을 읽을 수 없습니다";

using core::Answered;

struct EntryMeta {
    std::string id;
    std::string label;
    double created_at = 0;  // milliseconds since 1970, as the page gives it
    std::string source_file_name;
    std::uint64_t byte_length = 0;  // as the page gives it; never compared
};

// The five keys in this order, nothing else.
core::Json to_json(const EntryMeta& meta);
// All five keys required, each once; unknown keys ignored; the array form of
// the five values is accepted too.
core::json_reader::Read<EntryMeta> read_meta(const core::json_reader::Node& node);

// folder/<id>.<extension>, for an id of 1 to 64 bytes each a hexadecimal
// digit (either case) or '-'; else kBadIdText. The rule keeps ids from
// naming anything outside the folder.
Answered<std::filesystem::path> entry_path(const std::filesystem::path& folder, std::string_view id,
                                           std::string_view extension);

// The save body: metadata length N (u32 little-endian), N bytes of metadata
// JSON, then the snapshot bytes. Writes the snapshot first, then the
// metadata, so a listed entry never lacks the bytes it describes.
Answered<void> save(const std::filesystem::path& folder, std::span<const std::uint8_t> body,
                    file_io::OrderedWriter::Turn turn = {});
// Every readable metadata file of the folder, newest first (createdAt in
// IEEE total order, ties in listing order). A missing folder lists nothing.
Answered<std::vector<EntryMeta>> list(const std::filesystem::path& folder);
Answered<ipc::AnswerBytes> read(const std::filesystem::path& folder, std::string_view id);
// Deletes <id>.json, then <id>.snapshot; missing files are no error.
Answered<void> remove(const std::filesystem::path& folder, std::string_view id,
                      file_io::OrderedWriter::Turn turn = {});
// Deletes the whole folder; a missing folder is no error.
Answered<void> clear(const std::filesystem::path& folder, file_io::OrderedWriter::Turn turn = {});

// save_history_snapshot, list_history_snapshots, read_history_snapshot,
// delete_history_snapshot and clear_history_snapshots, each as a task; the
// changes take their place in the folder's writer from `writers`.
void register_commands(ipc::Registry& registry, std::filesystem::path data_dir,
                       file_io::OrderedWriters& writers);

}  // namespace history
