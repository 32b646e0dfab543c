/*
 * Compares the account recorded with a draft to the one the caller names, then lets the given
 * check decide whether the session may act for it. Nothing is locked or changed here.
 */
#include "recovery/account_check.hpp"

#include "account/session.hpp"

namespace recovery {

core::Result<void> check_owner(account::Session& session, const std::filesystem::path& data_dir,
                               std::string_view owner) {
    auto token = session.file_owner(data_dir, owner);
    if (!token) return core::fail(std::move(token.error().message));
    if (auto same = session.same_file_account(*token); !same)
        return core::fail(std::move(same.error().message));
    return {};
}

core::Result<void> check_draft_account(const OwnerCheck& check,
                                       const std::filesystem::path& sessions, std::string_view id,
                                       Access access, const std::optional<std::string>& owner,
                                       const std::optional<std::string>& expected) {
    auto folder = existing_dir(sessions, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto recorded = protected_owner(*folder);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // No recorded owner is normal outside the cloud tree and passes. Inside it, the draft is
    // refused.
    if (!*recorded) {
        if (inside(*folder, cloud_tree(sessions))) return core::fail(std::string(kChangedText));
        return {};
    }
    const std::string& o = **recorded;
    // A write never compares the named owner, and a delete does so only with an expected version.
    // Whatever compare says, the session must still pass check.
    bool compare = access == Access::read || (access == Access::remove && expected);
    if (compare && (!owner || *owner != o)) return core::fail(std::string(kChangedText));
    return check(o);
}

}  // namespace recovery
