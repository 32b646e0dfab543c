// The cloud-recovery drafts of one account, as account deletion sees them.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace recovery {
// Deletes the owner's cloud-recovery drafts under "sessions" in `data_dir`.
// Blocking pool. Until recovery drafts are written there is nothing to delete.
core::Status forget_account(const std::filesystem::path& data_dir, std::string_view owner);
}  // namespace recovery
