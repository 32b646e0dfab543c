// Cloud retries of one account after the fact: a cloud document deleted on
// this device (its deleted marker written, its retries dropped), retries put
// back into the cloud save queue, and every draft of a deleted account
// removed.
//
// None of them fails: what cannot be done now is left for a later call.
// They block on the file system and the tree lock (the blocking pool or a
// command task), after the caller's account lock of the queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "recovery/drafts.hpp"
#include "recovery/store.hpp"

namespace recovery {

inline constexpr std::string_view kDiscardFailedText =
    "클라우드 복구본 삭제를 기록하지 못했습니다: ";

// After the cloud document (`owner`, `id`) was deleted from this device:
// writes its deleted marker (a failure prints one line to standard error),
// then removes every retry of `owner` whose document was deleted here, and
// the retries of `id` that carry a base hash even when no marker could be
// written.
void discard_deleted_retries(Drafts& drafts, const std::filesystem::path& sessions,
                             std::string_view owner, std::string_view id);

// Whether the session the caller checked is still the stored one.
using SessionHolds = std::function<bool()>;
// Queues a retry's document under the draft's version; true when the queue
// holds it now.
using Requeue =
    std::function<bool(const CloudOrigin& origin, std::string_view name, std::string_view base_hash,
                       std::string_view version, std::span<const std::uint8_t> document)>;

// Puts `owner`'s retries that carry a base hash back into the queue, newest
// first, removing each one the queue took. Stops early when the page
// reloads or the program quits.
void promote_cloud_retries(Drafts& drafts, const std::filesystem::path& sessions,
                           std::string_view owner, const SessionHolds& session_holds,
                           const Requeue& requeue);

// During the deletion of account `owner`: removes its drafts from both trees
// (a sessions-tree draft by the account in its stored header, a cloud-tree
// draft by its "cloud-owner"), drafts of this process included, in every
// page state. Drafts another process owns stay.
void forget_account(Drafts& drafts, const std::filesystem::path& sessions, std::string_view owner);

}  // namespace recovery
