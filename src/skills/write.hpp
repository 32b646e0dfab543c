// Writing skills: a whole skill is written into a staging folder
// ".N.importing" beside it and swapped into place by renames, so that a crash
// at any moment leaves the previous skill or the new one, never a mix (a
// previous version caught as ".N.replacing" is settled by the next lock, see
// recover_replacement). Also the move of the account-less skills folder of
// earlier releases into an account's store.
//
// Everything here runs while the caller holds the store lock. Blocking.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "skills/store.hpp"

namespace skills {

inline constexpr std::string_view kNoSkillMdWriteText = "SKILL.md가 없습니다";
inline constexpr std::string_view kSkillTooLargeText = "스킬이 너무 큽니다";
inline constexpr std::string_view kRecoverFirstText = "이전 스킬 교체를 복구해야 합니다";
inline constexpr std::string_view kNameTakenText =
    "같은 이름의 스킬이 생겼습니다. 다시 시도해 주세요.";

// The moments of a swap, for tests that stop a writer there.
enum class SwapStep { staging_written, backup_renamed, swapped };
using SwapObserver = std::function<void(SwapStep)>;

// Checks the whole set first (name, "SKILL.md", count, each path and size,
// total) and touches nothing when one fails; then creates the skills folder
// and swaps the new skill in. `must_be_new`: an existing entry of that name
// is a failure; otherwise an existing skill is replaced as a whole.
core::Result<void> write_files(const std::filesystem::path& skills, std::string_view name,
                               const FileSet& files, bool must_be_new,
                               const SwapObserver& observer = {});

// Writes `files` (already checked) into ".N.importing" and renames it to N.
core::Result<void> swap_in(const std::filesystem::path& skills, std::string_view name,
                           const FileSet& files, bool must_be_new,
                           const SwapObserver& observer = {});

// Removes skill `name` (already checked) with everything in it; a missing
// skill is no failure.
core::Result<void> remove(const std::filesystem::path& skills, std::string_view name);

// Moves the legacy folder into `skills`: whole when the account has none
// yet, else entry by entry where the name is free (the legacy folder then
// stays with what could not move).
core::Result<void> adopt(const std::filesystem::path& legacy, const std::filesystem::path& skills);

}  // namespace skills
