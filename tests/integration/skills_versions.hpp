// The versions of one skill that the crash tests write: version N holds
// SKILL.md, common.md and only-N.md, each with the text "vN".
#pragma once

#include <string>

#include "core/json.hpp"
#include "skills/store.hpp"

namespace skills_versions {

inline skills::FileSet files(int version) {
    const std::string text = "v" + std::to_string(version);
    skills::FileSet out;
    for (const std::string& path : {std::string("SKILL.md"), std::string("common.md"),
                                    "only-" + std::to_string(version) + ".md"})
        out.emplace(path, core::Bytes(text.begin(), text.end()));
    return out;
}

// As skill_files answers it.
inline core::Json answer(int version) {
    return skills::to_json(files(version));
}

}  // namespace skills_versions
