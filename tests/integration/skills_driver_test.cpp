// The skills commands end to end: the headless driver in its own process on a
// real data folder, another process holding the store lock (flock(1)), and a
// writer killed with SIGKILL in the middle of a replacement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "integration/skills_versions.hpp"
#include "skills/store.hpp"
#include "support/driver_session.hpp"
#include "support/lock_holder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::DriverSession;
using testing_support::names_in;
using testing_support::TempDir;

namespace {

Json cmd(const std::string& name, Json args) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// Commands with nothing to return answer ok(nullptr), which is also the answer for a skill that
// does not exist.
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}
Json err(const std::string& message) {
    return Json{{"err", message}};
}

// File contents as the commands answer them: arrays of byte values.
Json bytes_of(const std::string& content) {
    // Iterating as unsigned char keeps bytes above 127 in the range 128 to 255 instead of
    // negative; "hi" becomes [104, 105].
    Json out = Json::array();
    for (unsigned char c : content) out.push_back(c);
    return out;
}

// Each pick becomes a "--pick" pair, which the driver uses as the answer of its folder dialog.
std::vector<std::string> driver_args(const TempDir& dir, std::vector<std::string> picks = {}) {
    std::vector<std::string> out{"--data-dir", (dir / "data").string()};
    for (auto& pick : picks) {
        out.push_back("--pick");
        out.push_back(std::move(pick));
    }
    return out;
}

fs::path skills_of(const TempDir& dir) {
    return dir / "data" / "accounts" / "a1" / "skills";
}

// Runs the crash writer; its exit status.
int write_version(const TempDir& dir, int version, const std::string& step) {
    // A run ended by a signal is reported as 128 plus the signal number, so a writer that kills
    // itself gives 137 and a finished one 0.
    auto run = testing_support::run_process(
        testing_support::bin_dir() / "skills_crash_writer",
        {(dir / "data").string(), "a1", "pdf", std::to_string(version), step}, "");
    return run.exit_status;
}

Json files_of(DriverSession& driver) {
    return driver.call(cmd("skill_files", {{"owner", "a1"}, {"name", "pdf"}}));
}

}  // namespace

TEST(SkillsCrash, AKilledReplacementLeavesTheOldOrTheNewSkillWhole) {
    struct Case {
        std::string step;
        std::set<std::string> left;  // the skills folder right after the kill
        int survivor;
    };
    // A replacement writes the new files to .pdf.importing, renames pdf to .pdf.replacing, then
    // renames the staging folder to pdf. Killed after the first step, the old skill is untouched;
    // after the second, pdf is missing and the backup must be put back; after the third, version 2
    // is in place and the backup is only a leftover.
    const std::vector<Case> cases{
        {"staging_written", {"pdf", ".pdf.importing"}, 1},
        {"backup_renamed", {".pdf.importing", ".pdf.replacing"}, 1},
        {"swapped", {"pdf", ".pdf.replacing"}, 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // "none" matches no step name, so version 1 is written completely and gives the next run
        // something to replace.
        ASSERT_EQ(write_version(dir, 1, "none"), 0);
        ASSERT_EQ(write_version(dir, 2, c.step), 128 + SIGKILL) << c.step;
        // Checked before a driver starts, because the first command that takes the lock already
        // tidies the backup.
        EXPECT_EQ(names_in(skills_of(dir)), c.left) << c.step;

        DriverSession driver(driver_args(dir));
        // The command's lock settles the backup before the skill is read.
        EXPECT_EQ(files_of(driver), ok(skills_versions::answer(c.survivor))) << c.step;
        EXPECT_FALSE(fs::exists(skills_of(dir) / ".pdf.replacing")) << c.step;
        // A staging leftover stays until the next write of that skill.
        EXPECT_EQ(fs::exists(skills_of(dir) / ".pdf.importing"), c.step != "swapped") << c.step;
        // Version 3 must go in over whatever the kill left, a stale staging folder included.
        EXPECT_EQ(driver.call(cmd(
                      "put_skill_files",
                      {{"owner", "a1"}, {"name", "pdf"}, {"files", skills_versions::answer(3)}})),
                  ok(nullptr));
        // After a complete write neither working folder remains.
        EXPECT_EQ(names_in(skills_of(dir)), std::set<std::string>{"pdf"}) << c.step;
        EXPECT_EQ(files_of(driver), ok(skills_versions::answer(3))) << c.step;
    }

    // The very first write of a skill, killed before its swap: no skill.
    TempDir dir;
    // With no older version to fall back on, the staged files must not be shown as a skill.
    ASSERT_EQ(write_version(dir, 1, "staging_written"), 128 + SIGKILL);
    DriverSession driver(driver_args(dir));
    EXPECT_EQ(files_of(driver), ok(nullptr));
}

TEST(SkillsLock, ACommandWaitsForAnotherProcessHoldingTheLock) {
    TempDir dir;
    // The lock file lies in the accounts folder, above the folder of a1, and must be the very file
    // the command locks, or the holder would block nothing.
    const fs::path lock_file = dir / "data" / "accounts" / ".skills.lock";
    // No command has run yet, so the folder for the lock file does not exist.
    fs::create_directories(lock_file.parent_path());
    testing_support::LockHolder holder(lock_file);
    DriverSession driver(driver_args(dir));
    // Atomic because this thread reads it while the caller may be writing. The answer itself is a
    // plain object and is read only after join().
    std::atomic<bool> answered{false};
    Json answer;
    std::thread caller([&] {
        answer = driver.call(cmd("list_skills", {{"owner", "a1"}}));
        answered = true;
    });
    // Long enough for a command that ignored the lock to have answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable,
    // which terminates the whole test program.
    EXPECT_FALSE(answered) << "the command ran while another process held the lock";
    holder.let_go();
    caller.join();
    EXPECT_EQ(answer, ok(Json::array()));
    // The driver is still running, so the lock must have been given up when the command ended, not
    // when its process does.
    EXPECT_TRUE(testing_support::lock_is_free(lock_file));
}

TEST(SkillsLock, AChildStartedUnderTheLockDoesNotKeepIt) {
    TempDir dir;
    auto lock = skills::locked_skills(dir / "data", "a1", std::stop_token{});
    ASSERT_TRUE(lock) << lock.error().message;
    // Started while the lock is held. An flock lock belongs to the open file, so a descriptor
    // inherited by the child could keep it locked after this process closes its own.
    auto child = testing_support::spawn_piped("/bin/sleep", {"60"});
    lock->lock.release();
    EXPECT_TRUE(testing_support::lock_is_free(dir / "data" / "accounts" / ".skills.lock"));
    ::kill(child.pid, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    testing_support::wait_exit_status(child.pid);
    for (int fd : {child.in, child.out, child.err}) ::close(fd);
}

TEST(SkillsCommands, BadInputGetsItsMessageAndChangesNothing) {
    TempDir dir;
    DriverSession driver(driver_args(dir));
    const Json files = skills_versions::answer(1);
    struct Case {
        Json request, answer;
    };
    // The order of the checks shows in the answers: remove_skill with both a bad owner and a bad
    // name reports the name. 300 is refused because a file byte ends at 255.
    const std::vector<Case> cases{
        {cmd("list_skills", {{"owner", "Abc"}}), err("계정 식별자가 올바르지 않습니다")},
        {cmd("list_skills", {{"owner", ""}}), err("계정 식별자가 올바르지 않습니다")},
        {cmd("put_skill_files", {{"owner", "a--b"}, {"name", "pdf"}, {"files", files}}),
         err("계정 식별자가 올바르지 않습니다")},
        {cmd("remove_skill", {{"owner", "Abc"}, {"name", "Bad"}}),
         err("스킬 이름이 규칙에 맞지 않습니다: Bad")},
        {cmd("put_skill_files",
             {{"owner", "a1"}, {"name", "pdf"}, {"files", {{"SKILL.md", {300}}}}}),
         err("invalid args `files` for command `put_skill_files`: invalid value: integer `300`, "
             "expected u8")},
        {cmd("put_skill", {{"owner", "a1"}, {"bundle", {{"name", "pdf"}}}}),
         err("invalid args `bundle` for command `put_skill`: missing field `files`")},
    };
    // One driver serves all the cases, so a refused request must also leave it able to answer the
    // next.
    for (const Case& c : cases) EXPECT_EQ(driver.call(c.request), c.answer) << c.request.dump();
    // A refused write must not even create the account's folder.
    EXPECT_FALSE(fs::exists(dir / "data" / "accounts" / "a1"));
    EXPECT_FALSE(fs::exists(dir / "data" / "accounts" / "Abc"));
}

TEST(SkillsCommands, WriteReadRemoveAndAdoptThroughTheDriver) {
    TempDir dir;
    DriverSession driver(driver_args(dir));
    const fs::path s = skills_of(dir);
    // Adds the owner to every request, so the calls below give only what differs.
    auto call = [&](const std::string& name, Json args) {
        args["owner"] = "a1";
        return driver.call(cmd(name, std::move(args)));
    };

    // Nothing is on disk yet: a missing folder lists as empty and a missing skill reads as null,
    // neither being an error.
    EXPECT_EQ(call("list_skills", Json::object()), ok(Json::array()));
    EXPECT_EQ(call("skill_files", {{"name", "pdf"}}), ok(nullptr));
    EXPECT_EQ(call("put_skill_files", {{"name", "pdf"}, {"files", skills_versions::answer(1)}}),
              ok(nullptr));
    // The array form of a bundle; its SKILL.md replaces the text files.
    EXPECT_EQ(call("put_skill", {{"bundle", Json::array({"pdf", Json{{"SKILL.md", "synced"}}})}}),
              ok(nullptr));
    EXPECT_EQ(call("read_skill_file", {{"name", "pdf"}, {"file", "SKILL.md"}}), ok("synced"));
    EXPECT_EQ(names_in(s / "pdf"), std::set<std::string>{"SKILL.md"});

    // Importing refuses a name already in use, whereas the put commands above replace the skill.
    // The listing that follows shows that the refusal left no staging folder behind.
    EXPECT_EQ(call("import_skill", {{"name", "pdf"}, {"files", skills_versions::answer(2)}}),
              err("같은 이름의 스킬이 생겼습니다. 다시 시도해 주세요."));
    EXPECT_EQ(names_in(s), std::set<std::string>{"pdf"});

    // A FIFO in a skill answers at once, and the lock is free for the next call.
    ASSERT_EQ(::mkfifo((s / "pdf" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(call("read_skill_file", {{"name", "pdf"}, {"file", "pipe"}}),
              err("글 파일이 아닙니다: pipe"));
    // The pipe is left out of the bundle rather than making the whole command fail.
    EXPECT_EQ(call("skill_bundles", Json::object()),
              ok(Json::array({{{"name", "pdf"}, {"files", {{"SKILL.md", "synced"}}}}})));

    EXPECT_EQ(call("remove_skill", {{"name", "pdf"}}), ok(nullptr));
    // Removing a skill that is already gone succeeds, so a repeated request does no harm.
    EXPECT_EQ(call("remove_skill", {{"name", "pdf"}}), ok(nullptr));

    // Legacy skills: with the account's folder present only free names move.
    const fs::path legacy = dir / "data" / "skills";
    for (const char* name : {"pdf", "docx"}) {
        fs::create_directories(legacy / name);
        testing_support::write_file(legacy / name / "SKILL.md", name);
    }
    // An empty folder is enough to take the name: docx stays in the legacy folder while pdf,
    // removed above, is free and moves.
    fs::create_directories(s / "docx");
    EXPECT_EQ(call("adopt_legacy_skills", Json::object()), ok(nullptr));
    EXPECT_EQ(names_in(legacy), std::set<std::string>{"docx"});
    EXPECT_EQ(names_in(s), (std::set<std::string>{"pdf", "docx"}));
    // Running it again with docx still taken is no error, so adoption can be repeated.
    EXPECT_EQ(call("adopt_legacy_skills", Json::object()), ok(nullptr));

    // Without the account's folder the whole legacy folder moves.
    fs::remove_all(s);
    EXPECT_EQ(call("adopt_legacy_skills", Json::object()), ok(nullptr));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(names_in(s), std::set<std::string>{"docx"});
    // With no legacy folder left there is nothing to move, and that also counts as success.
    EXPECT_EQ(call("adopt_legacy_skills", Json::object()), ok(nullptr));
}

TEST(SkillsCommands, PreviewNeedsTheFolderPickedInTheDialog) {
    TempDir dir;
    const fs::path picked = dir / "picked";
    fs::create_directories(picked / "sub");
    testing_support::write_file(picked / "SKILL.md", "hi");
    // The dot file and the symbolic link below are there to be left out: the preview must answer
    // with the two regular SKILL.md files only.
    testing_support::write_file(picked / ".env", "secret");
    testing_support::write_file(picked / "sub" / "SKILL.md", "inner");
    fs::create_symlink(picked / "SKILL.md", picked / "link.md");
    DriverSession driver(driver_args(dir, {picked.string()}));
    const Json refused = err("폴더 고르기 창에서 고른 폴더만 가져올 수 있습니다");

    // The path is the same one that works two lines later; only the dialog's answer in between
    // makes it acceptable.
    EXPECT_EQ(driver.call(cmd("preview_skill", {{"path", picked.string()}})), refused);
    EXPECT_EQ(driver.call(cmd("pick_folder", Json::object())), ok(picked.string()));
    // The keys are paths relative to the picked folder, and the values are arrays of bytes.
    EXPECT_EQ(driver.call(cmd("preview_skill", {{"path", picked.string()}})),
              ok({{"SKILL.md", bytes_of("hi")}, {"sub/SKILL.md", bytes_of("inner")}}));
    // The grant covers exactly the folder picked. Its subfolder is refused as a starting point,
    // although its files appear in the preview above.
    EXPECT_EQ(driver.call(cmd("preview_skill", {{"path", (picked / "sub").string()}})), refused);

    // No skill is stored for a1, so the name is taken only by the built-in list passed in. The
    // next free one is "pdf-2", and its number is returned with it.
    EXPECT_EQ(driver.call(cmd("skill_import_target",
                              {{"owner", "a1"}, {"name", "pdf"}, {"builtins", {"pdf"}}})),
              ok({{"name", "pdf-2"}, {"number", 2}}));
}
