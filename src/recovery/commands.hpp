// The page's draft commands: write, list, read, claim, release and delete
// drafts, and announce a window reload. Each runs as a task and answers null,
// the document bytes (read) or the leftover list, or a plain text on failure.
//
// Order of use: a leftover is read with the version the listing gave, which
// also reserves it for this process; it can then be claimed (made this
// process's written draft), released or deleted. A draft this process owns
// is read without a version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "ipc/dispatcher.hpp"
#include "recovery/account_check.hpp"
#include "recovery/drafts.hpp"

namespace account {
class Session;
}
namespace file_io {
class GrantedPaths;
}

namespace recovery {

inline constexpr std::string_view kUnreadableText = "복구본을 읽을 수 없습니다";

// The document of draft `id`: with `expected`, a leftover of that version,
// reserved for this process; without, a draft this process owns.
core::Result<core::Bytes> read_draft(Drafts& drafts, const std::filesystem::path& sessions,
                                     std::string_view id,
                                     const std::optional<std::string>& expected);
// Removes draft `id`: with `expected`, a leftover of that version; without,
// a draft this process owns, or nothing when its folder does not exist.
core::Result<void> delete_draft(Drafts& drafts, const std::filesystem::path& sessions,
                                std::string_view id, const std::optional<std::string>& expected);

core::Result<core::Bytes> read_recovery_draft(Drafts& drafts, const OwnerCheck& check,
                                              std::string_view id,
                                              const std::optional<std::string>& expected,
                                              const std::optional<std::string>& owner);
core::Result<void> delete_recovery_draft(Drafts& drafts, const OwnerCheck& check,
                                         std::string_view id,
                                         const std::optional<std::string>& expected,
                                         const std::optional<std::string>& owner);
core::Result<void> claim_recovery_draft(Drafts& drafts, std::string_view id);
void release_recovery_draft(Drafts& drafts, std::string_view id);
core::Result<void> prepare_window_reload(Drafts& drafts);

struct Host {
    Drafts& drafts;
    account::Session& session;
    file_io::GrantedPaths& grants;
};

void register_commands(ipc::Registry& registry, Host host);

}  // namespace recovery
