// Who may see a draft that belongs to an account. A draft of a cloud
// document carries its account in "cloud-owner" (cloud tree) or in the
// stored header's `cloud`; only the signed-in session of that very account
// may read, write or delete it.
//
// The checks block on the credential store and the file system; they run
// outside the draft locks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "recovery/store.hpp"

namespace account {
class Session;
}

namespace recovery {

// Whether the signed-in session may act for `owner`; the failure's message
// ("sign in", "account changed", ...) otherwise.
using OwnerCheck = std::function<core::Result<void>(std::string_view owner)>;

// The session's token for `owner` (the local cloud data must belong to that
// owner), still the stored one.
core::Result<void> check_owner(account::Session& session, const std::filesystem::path& data_dir,
                               std::string_view owner);

enum class Access { write, read, remove };

// The account check the draft commands run before touching draft `id`: a
// cloud-tree draft must carry "cloud-owner"; when it does, a read must name
// that owner, a delete with an expected version too, and the session must
// be that owner's.
core::Result<void> check_draft_account(const OwnerCheck& check,
                                       const std::filesystem::path& sessions, std::string_view id,
                                       Access access,
                                       const std::optional<std::string>& owner = std::nullopt,
                                       const std::optional<std::string>& expected = std::nullopt);

}  // namespace recovery
