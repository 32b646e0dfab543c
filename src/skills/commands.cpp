/*
 * Connects the page's skill commands to the store functions. Nearly all of them pass two callables
 * to `locked`: the first works on the owner's skills folder while the lock is held, the second
 * turns its value into JSON once the lock is gone. An error from taking the lock or from the work
 * skips the second and becomes a message. preview_skill stands apart: it reads a folder the user
 * picked, checks it against `grants`, and takes no lock.
 */
#include "skills/commands.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "file_io/json_store.hpp"
#include "skills/bundles.hpp"
#include "skills/import.hpp"
#include "skills/store.hpp"
#include "skills/write.hpp"

namespace skills {

namespace fs = std::filesystem;
using ipc::Answer;
using ipc::Runs;

namespace {

using ByteArrays = std::map<std::string, std::vector<std::uint8_t>>;

// Runs `work` on the account's skills folder under the store lock; the lock
// is let go when `work` returns, before its answer is built and sent. `work`
// answers core::Result<T>; `answer` turns a T into the page's JSON.
template <class Work, class Reply>
Answer locked(const fs::path& data_dir, const std::string& owner, Work work, Reply answer) {
    // The lambda is called at once, and its end is what releases the lock. Its return type is
    // spelled out because the two returns have different types. Work must return values that own
    // their data: a reference to lock->skills would dangle.
    auto result = [&]() -> decltype(work(std::declval<const fs::path&>())) {
        auto lock = locked_skills(data_dir, owner, core::current_stop_token());
        if (!lock) return std::unexpected(std::move(lock.error()));
        return work(lock->skills);
    }();
    if (!result) return Answer::message(std::move(result.error()));
    // With a void result there is no value to move, and calling `answer` would not compile, so the
    // choice has to be made at compile time.
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
        return Answer::ok();
    else
        return Answer::ok(answer(std::move(*result)));
}

// Fills the `answer` place for work that yields no value. It is never called, and as it takes no
// argument, pairing it with work that does yield one fails to compile.
constexpr auto kNoValue = [] {};

}  // namespace

// Handlers run as tasks after this returns, so each one that needs `data_dir` holds its own copy.
// Only preview_skill keeps a reference to `grants`.
void register_commands(ipc::Registry& registry, fs::path data_dir,
                       const file_io::GrantedPaths& grants) {
    registry.add<std::string>("list_skills", Runs::task, {"owner"}, [data_dir](std::string owner) {
        return locked(
            data_dir, owner,
            [](const fs::path& skills) -> core::Result<std::vector<SkillFolder>> {
                return list(skills);
            },
            [](std::vector<SkillFolder> found) {
                // Starting from an array makes an empty store answer [] rather than null.
                core::Json out = core::Json::array();
                for (const SkillFolder& skill : found) out.push_back(to_json(skill));
                return out;
            });
    });
    registry.add<std::string, std::string>(
        "skill_files", Runs::task, {"owner", "name"},
        [data_dir](std::string owner, std::string name) {
            // Capturing `name` by reference is sound because `locked` runs the work before it
            // returns, while the handler's arguments are still alive.
            return locked(
                data_dir, owner, [&](const fs::path& skills) { return files(skills, name); },
                [](std::optional<FileSet> found) {
                    // An empty optional becomes null, which the page can tell from a skill with an
                    // empty file set.
                    return found ? to_json(*found) : core::Json(nullptr);
                });
        });
    registry.add<std::string, std::string, std::string>(
        "read_skill_file", Runs::task, {"owner", "name", "file"},
        [data_dir](std::string owner, std::string name, std::string file) {
            return locked(
                data_dir, owner,
                [&](const fs::path& skills) { return read_file(skills, name, file); },
                [](std::string text) { return core::Json(std::move(text)); });
        });
    // Two commands share one handler: false registers put_skill_files, true registers
    // import_skill. The flag is captured by value because the loop variable is gone when the
    // handler runs.
    for (bool must_be_new : {false, true}) {
        registry.add<std::string, std::string, ByteArrays>(
            must_be_new ? "import_skill" : "put_skill_files", Runs::task,
            {"owner", "name", "files"},
            [data_dir, must_be_new](std::string owner, std::string name, ByteArrays given) {
                return locked(
                    data_dir, owner,
                    [&](const fs::path& skills) {
                        return write_files(skills, name, given, must_be_new);
                    },
                    kNoValue);
            });
    }
    registry.add<std::string, std::string>(
        "remove_skill", Runs::task, {"owner", "name"},
        [data_dir](std::string owner, std::string name) {
            // Checked before the lock is taken.
            if (!valid_name(name)) return Answer::message(bad_name_text(name));
            return locked(
                data_dir, owner, [&](const fs::path& skills) { return remove(skills, name); },
                kNoValue);
        });
    registry.add<std::string>("adopt_legacy_skills", Runs::task, {"owner"},
                              [data_dir](std::string owner) {
                                  return locked(
                                      data_dir, owner,
                                      [&](const fs::path& skills) -> core::Result<void> {
                                          // The steps run under one lock and in this order. A
                                          // failure to find the legacy path or to adopt it returns
                                          // at once, so recovery runs only after a successful
                                          // adoption.
                                          auto legacy = file_io::app_data_file(data_dir, "skills");
                                          if (!legacy)
                                              return std::unexpected(std::move(legacy.error()));
                                          if (auto adopted = adopt(*legacy, skills); !adopted)
                                              return adopted;
                                          // Backups that came over with the legacy folder.
                                          return recover_replacement(skills);
                                      },
                                      kNoValue);
                              });
    registry.add<std::string>(
        "skill_bundles", Runs::task, {"owner"}, [data_dir](std::string owner) {
            // File texts are read under the lock, but building the JSON from them waits until it
            // is released.
            return locked(
                data_dir, owner, [](const fs::path& skills) { return bundles(skills); },
                [](std::vector<SkillBundle> found) {
                    core::Json out = core::Json::array();
                    for (const SkillBundle& bundle : found) out.push_back(to_json(bundle));
                    return out;
                });
        });
    registry.add<std::string, SkillBundle>(
        "put_skill", Runs::task, {"owner", "bundle"},
        [data_dir](std::string owner, SkillBundle bundle) {
            return locked(
                data_dir, owner,
                [&](const fs::path& skills) -> core::Result<void> {
                    // Merging and writing share one lock, so no other lock holder can change the
                    // skill in between. If the bundle has only SKILL.md and the local skill also
                    // has notes.txt and a binary icon.png, the merged set is SKILL.md and
                    // icon.png.
                    auto merged = synced(skills, bundle);
                    if (!merged) return std::unexpected(std::move(merged.error()));
                    return write_files(skills, bundle.name, *merged, false);
                },
                kNoValue);
        });
    registry.add<std::string>("preview_skill", Runs::task, {"path"}, [&grants](std::string path) {
        // The grant is checked before anything in the folder is read.
        if (auto picked = picked_folder(grants, path); !picked)
            return Answer::message(std::move(picked.error()));
        auto snapshot = import_snapshot(path);
        if (!snapshot) return Answer::message(std::move(snapshot.error()));
        return Answer::ok(to_json(*snapshot));
    });
    registry.add<std::string, std::string, std::vector<std::string>>(
        "skill_import_target", Runs::task, {"owner", "name", "builtins"},
        [data_dir](std::string owner, std::string name, std::vector<std::string> builtins) {
            // The lock is released before the page gets the name, so a name found free here can be
            // taken by the time it is used.
            return locked(
                data_dir, owner,
                [&](const fs::path& skills) { return import_target(skills, name, builtins); },
                [](ImportTarget target) { return to_json(target); });
        });
}

}  // namespace skills
