// The backup service road of a legacy document (an id of the earlier
// per-device backups, never committed) whose commit the cloud refused:
// PrepareBackup announces the version, a PUT stores the content in object
// storage, CompleteBackup confirms it.
//
// Blocks on the backend and the transfer: a command task, inside the
// upload's session watch. Takes no lock and touches no queue file.
#pragma once

#include <span>
#include <stop_token>
#include <string_view>

#include "account/checks.hpp"
#include "cloud_queue/store.hpp"

namespace cloud_queue {

// True when the backup service holds `content` (now or already), false
// when the document's backup was deleted ("backup_deleted"). 502 "invalid
// backup metadata" or "backup metadata mismatch" for an answer that does
// not describe `record`, 503 "backup upload failed" for a failed PUT, 409
// when the session changed; any other backend failure as it came.
core::Result<bool> legacy_backup(account::Module& account, std::span<const std::uint8_t> content,
                                 std::string_view token, std::string_view owner,
                                 const Pending& record, std::stop_token stop);

}  // namespace cloud_queue
