// Renaming and deleting one cloud document (cloud_file_rename,
// cloud_file_delete), then bringing the local queue into line: the record
// takes the cloud's new name; a deleted document loses its record, its
// queued content and its cloud-retry drafts, and keeps a deleted marker.
//
// Each holds the document's lock, checks the owner and runs its backend call
// under the session watch. Once the backend succeeded, the local follow-up
// cannot fail the command. Command tasks only.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "cloud_queue/upload.hpp"

namespace cloud_queue {

// 1 to the policy's cloud name limit characters (Unicode scalar values) and
// no NUL, '/' or '\\'.
bool valid_cloud_name(std::string_view name);

// Commits `file_id` under `name` at `expected_revision`. The record, when
// there is one, takes the committed name, and the committed revision when
// its base was `based_on` (or `expected_revision` without one).
core::Result<account::pb::CloudFile> rename_file(const CloudHost& host, std::string_view owner,
                                                 std::string_view id, std::string_view file_id,
                                                 std::string_view name,
                                                 std::int64_t expected_revision,
                                                 std::optional<std::int64_t> based_on,
                                                 std::stop_token stop);

// Deletes the cloud document at `expected_revision`.
core::Status delete_file(const CloudHost& host, std::string_view owner, std::string_view id,
                         std::int64_t expected_revision, std::stop_token stop);

void register_cloud_file_commands(ipc::Registry& registry, CloudHost host);

}  // namespace cloud_queue
