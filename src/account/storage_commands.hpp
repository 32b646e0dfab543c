// The page's sync-file and share-link commands: sync_file_upload,
// sync_file_download, share_create, share_list, share_delete and
// share_set_password. Each runs as a task. The bodies carry the internal
// error; the page receives it as an account::Failure object.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/checks.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"

namespace account {

// The largest CreateShare request sent whole; larger documents go through
// the object storage.
inline constexpr std::size_t kInlineShareBytes = 33'554'432;
// The largest sync-file header.
inline constexpr std::size_t kSyncHeaderLimit = 4096;

struct SyncFileHeader {
    std::string owner;
    std::string id;
    std::string name;

    bool operator==(const SyncFileHeader&) const = default;
};

// "owner" and "password" may be left out.
struct ShareHeader {
    std::string name;
    std::string owner;
    std::string password;

    bool operator==(const ShareHeader&) const = default;
};

// The headers as a page writes them into their frames.
core::Json to_json(const SyncFileHeader& header);
core::Json to_json(const ShareHeader& header);

// The header length of a raw body frame (its first four bytes, little
// endian); nothing when the body is shorter than 4 bytes or the header would
// run past its end.
std::optional<std::size_t> header_length(std::span<const std::uint8_t> body);

// A sync-file frame: 4-byte little-endian header length (at most 4,096),
// the header's JSON, the content. Answers the header and where the content
// starts.
core::Result<std::pair<SyncFileHeader, std::size_t>> sync_file_frame(
    std::span<const std::uint8_t> body);

// A share frame: the same layout, with no header limit. The header reader's
// own text is the failure's message.
core::Result<std::pair<ShareHeader, std::string>> share_request(std::span<const std::uint8_t> body);

core::Result<core::Json> sync_file_upload(Module& account, const ipc::Raw& raw,
                                          std::stop_token stop);
core::Result<core::Bytes> sync_file_download(Module& account, std::string_view owner,
                                             std::string_view id, std::stop_token stop);
core::Result<pb::Share> share_create(Module& account, const ipc::Raw& raw, std::stop_token stop);
core::Result<core::Json> share_list(Module& account, std::string_view owner);
core::Result<core::Json> share_delete(Module& account, std::string_view owner, std::string_view id);
core::Result<core::Json> share_set_password(Module& account, std::string_view owner,
                                            std::string_view id, std::string password);

void register_storage_commands(ipc::Registry& registry, Module& account);

}  // namespace account
