// Skills as text for cloud sync: a bundle carries a skill's name and its text
// files. Files that are not UTF-8 never leave the machine, and a bundle
// written back keeps the local skill's non-text files. Runs under the store
// lock. Blocking.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "ipc/decode.hpp"
#include "skills/store.hpp"

namespace skills {

struct SkillBundle {
    std::string name;
    // Relative path to text, in byte order of the paths.
    std::map<std::string, std::string> files;
};

// {"name":…,"files":{path: text}}
core::Json to_json(const SkillBundle& bundle);
// The object form, or the array form [name, files].
core::json_reader::Read<SkillBundle> read_bundle(const core::json_reader::Node& node);

// A bundle of every skill of the account, sorted by name. One skill that
// cannot be read fails the whole answer.
core::Result<std::vector<SkillBundle>> bundles(const std::filesystem::path& skills);

// The file set that writes `bundle` back: its texts, plus the local skill's
// files that are not UTF-8 unless the bundle names their path.
core::Result<FileSet> synced(const std::filesystem::path& skills, const SkillBundle& bundle);

}  // namespace skills

namespace ipc {

template <>
struct Decoder<skills::SkillBundle> : ReaderDecoder<skills::SkillBundle, &skills::read_bundle> {};

}  // namespace ipc
