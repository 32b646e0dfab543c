// The account's cloud catalogue (cloud_file_list, cloud_file_versions,
// cloud_file_commit) and its sync records (sync_pull, sync_push).
//
// The catalogue commands are thin relays: one authenticated call each, the
// backend's record answered as JSON. The sync commands add what the page
// never sees: values the backend held back from an answer are read in 2 MiB
// pieces before answering, and a single oversized "conversation" record goes
// up as a stream of 2 MiB chunks instead of one message.
//
// Every function blocks its thread on backend calls: command tasks only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/checks.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"

namespace account {

// The largest PushSyncRequest sent as one message when a single large
// record could go as a stream instead.
inline constexpr std::size_t kPushLimit = 33'554'432;
// Length of each ReadSyncValue piece and each PushLargeSyncRecord chunk.
inline constexpr std::size_t kSyncPiece = 2'097'152;
// The largest held-back value read.
inline constexpr std::uint64_t kHeldBackLimit = 134'217'728;
// The deadline of PullSync, in place of the usual one.
inline constexpr std::chrono::seconds kPullDeadline{900};
// The only kind of record that takes the stream road.
inline constexpr std::string_view kLargeRecordKind = "conversation";

core::Result<pb::CloudFileList> cloud_file_list(Module& account, std::string_view owner,
                                                std::string cursor);
core::Result<pb::CloudFileVersions> cloud_file_versions(Module& account, std::string_view owner,
                                                        std::string id);
core::Result<pb::CloudFile> cloud_file_commit(Module& account, std::string_view owner,
                                              std::string id, std::string file_id, std::string name,
                                              std::int64_t expected_revision);

core::Result<pb::PullSyncResponse> sync_pull(Module& account, std::string_view owner,
                                             std::string kind, std::int64_t since);
// The records the backend rejected.
core::Result<google::protobuf::RepeatedPtrField<pb::SyncRecord>> sync_push(
    Module& account, std::string_view owner, std::vector<pb::SyncRecord> records);

// Fills in, in order, every record whose value the backend held back, one
// piece at a time; the session must still be `token` before each piece.
core::Status read_deferred_values(Module& account, const pb::brindle_client::BrindleClient& client,
                                  std::string_view token,
                                  google::protobuf::RepeatedPtrField<pb::SyncRecord>& records);

// The parts of the stream that sends `record`: first the record with an
// empty value and the value's length in deferred_value_bytes, then the value
// in chunks of kSyncPiece bytes, each copied out only when asked for.
pb::SyncRecordParts sync_record_parts(pb::SyncRecord record);

void register_cloud_commands(ipc::Registry& registry, Module& account);

}  // namespace account
