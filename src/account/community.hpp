// The community form library: browsing (community_list, community_preview,
// also without a session), rating and editing (community_update), publishing
// (community_upload, from a raw body frame) and fetching a form's file
// (community_receive, a server stream with progress on a channel).
//
// Every function blocks its thread on backend calls: command tasks only.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/checks.hpp"
#include "core/encoding.hpp"
#include "ipc/dispatcher.hpp"

namespace account {

// Upload frame limits.
inline constexpr std::size_t kFormHeaderLimit = 4096;
inline constexpr std::size_t kFormFileLimit = 10'000'000;
inline constexpr std::size_t kFormPreviewLimit = 512'000;
// The longest wait for the next part of a received form.
inline constexpr std::chrono::seconds kFormStallLimit{30};

// The one answer to every fault of an upload frame.
inline constexpr std::string_view kBadUploadText = "올릴 양식 파일을 확인해 주세요.";
// The one answer to every fault of a received form.
inline constexpr std::string_view kIncompleteFormText = "양식 파일을 끝까지 받지 못했습니다.";

// The JSON header of an upload frame; every key is required.
struct CommunityHeader {
    std::string owner;
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    bool agreed = false;
    std::uint64_t preview_size = 0;
    std::string replaces;

    bool operator==(const CommunityHeader&) const = default;
};

// The header as a page writes it into its frame.
core::Json to_json(const CommunityHeader& header);

// An upload frame taken apart: the account it is for and the request.
struct CommunityUpload {
    std::string owner;
    pb::CommunityUploadRequest request;
};

// A frame of a 4-byte little-endian header length (at most 4,096), the
// header's JSON (owner, id, name, category, description, agreed,
// previewSize, replaces; each once), the form file (1 to 10,000,000 bytes)
// and the preview (its last previewSize bytes, at most 512,000). Every fault
// is 400 kBadUploadText.
core::Result<CommunityUpload> read_community_upload(std::span<const std::uint8_t> body);

core::Result<pb::CommunityFormList> community_list(Module& account, std::string_view owner,
                                                   std::string view, std::string query,
                                                   std::string category, bool recent,
                                                   std::string cursor);
// The preview image's bytes (none when the form has no image).
core::Result<core::Bytes> community_preview(Module& account, std::string_view owner,
                                            std::string id);
core::Result<pb::CommunityForm> community_update(Module& account, std::string_view owner,
                                                 std::string id, std::string action,
                                                 std::string value);
core::Result<pb::CommunityForm> community_upload(Module& account, const ipc::Raw& raw);
// The form's file. Each part received sends its percentage (0 to 99) on
// `progress`. Ends with 409 when the session epoch moves, with 502 after
// kFormStallLimit without a part; either way the stream is cancelled.
core::Result<core::Bytes> community_receive(Module& account, std::string_view owner, std::string id,
                                            const ipc::Channel& progress, std::stop_token stop);

void register_community_commands(ipc::Registry& registry, Module& account);

}  // namespace account
