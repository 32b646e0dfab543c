// The skills commands of the page. Each runs as a task and answers its result
// or the failure as a plain message. Every command but preview_skill takes
// the store lock for its `owner` after decoding its arguments and lets go of
// it as soon as its store work returns, before the answer is sent.
#pragma once

#include <filesystem>

#include "file_io/grants.hpp"
#include "ipc/dispatcher.hpp"

namespace skills {

// list_skills, skill_files, read_skill_file, put_skill_files, import_skill,
// remove_skill, adopt_legacy_skills, skill_bundles, put_skill, preview_skill
// and skill_import_target. `grants` must outlive the registry.
void register_commands(ipc::Registry& registry, std::filesystem::path data_dir,
                       const file_io::GrantedPaths& grants);

}  // namespace skills
