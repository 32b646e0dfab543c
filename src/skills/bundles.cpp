#include "skills/bundles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/encoding.hpp"
#include "core/json_record.hpp"
#include "skills/disk.hpp"

namespace skills {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

namespace {

std::string unreadable_text(std::string_view name, std::string_view reason) {
    return "스킬 폴더를 읽지 못했습니다(" + std::string(name) + "): " + std::string(reason);
}

namespace jrec = core::json_record;

const jrec::Table<SkillBundle> kBundle{
    "struct SkillBundle",
    {jrec::field<&SkillBundle::name>("name"), jrec::field<&SkillBundle::files>("files")}};

}  // namespace

core::Json to_json(const SkillBundle& bundle) {
    return kBundle.write(bundle);
}

jr::Read<SkillBundle> read_bundle(const jr::Node& node) {
    return kBundle.read(node);
}

core::Result<std::vector<SkillBundle>> bundles(const fs::path& skills) {
    std::vector<SkillBundle> out;
    auto listing = disk::Listing::open(skills);
    if (!listing) {
        if (listing.error() == ENOENT) return out;
        return disk::failed_os(listing.error());
    }
    std::vector<SkillFolder> found;
    for (;;) {
        auto next = listing->next();
        if (!next) return disk::failed_os(next.error());
        if (!*next) break;
        const std::string& name = **next;
        if (!valid_name(name)) continue;
        fs::path folder = skills / name;
        // Only a real folder is a skill here: a link in its place would sync
        // files from outside the store.
        auto folder_status = disk::status(folder, false);
        if (!folder_status || !S_ISDIR(folder_status->st_mode)) continue;
        auto main_file = disk::status(folder / kSkillMd, true);
        if (!main_file || !S_ISREG(main_file->st_mode)) continue;
        auto skill = read_folder(folder, name);
        if (!skill) return disk::failed(unreadable_text(name, skill.error().message));
        found.push_back(std::move(*skill));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const SkillFolder& a, const SkillFolder& b) { return a.name < b.name; });
    for (SkillFolder& skill : found) {
        SkillBundle bundle{skill.name, {}};
        fs::path folder = skills / skill.name;
        skill.files.insert(skill.files.begin(), std::string(kSkillMd));
        for (const std::string& path : skill.files) {
            // A file that went away or turned unreadable since the walk, or
            // one that is not text, stays out of the bundle.
            auto text = disk::read_regular(folder / path, kMaxFileBytes, false);
            if (text && core::is_valid_utf8(*text)) bundle.files[path] = std::move(*text);
        }
        out.push_back(std::move(bundle));
    }
    return out;
}

core::Result<FileSet> synced(const fs::path& skills, const SkillBundle& bundle) {
    FileSet out;
    for (const auto& [path, text] : bundle.files) {
        auto bytes = core::as_bytes(text);
        out.emplace(path, core::Bytes(bytes.begin(), bytes.end()));
    }
    auto existing = files(skills, bundle.name);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (!*existing) return out;
    for (auto& [path, bytes] : **existing) {
        // Text files are exactly the bundle's; the rest stay unless the
        // bundle brings a text of the same path.
        if (core::is_valid_utf8(core::as_text(bytes))) continue;
        out.emplace(path, std::move(bytes));
    }
    return out;
}

}  // namespace skills
