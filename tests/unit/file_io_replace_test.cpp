#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "file_io/io_error.hpp"
#include "file_io/replace.hpp"
#include "support/file_io_texts.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using file_io::DocumentTarget;
using file_io::ExpectedTarget;
using file_io::WriteChecks;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using namespace testing_support::file_io_texts;
constexpr const char* kFolder = "폴더 이름으로는 저장할 수 없습니다";

file_io::IoStatus save(const fs::path& path, std::string_view bytes,
                       const WriteChecks& checks = {}) {
    return file_io::write_atomic_matching(path, core::as_bytes(bytes), checks);
}

std::string text_of(const file_io::IoStatus& status, bool writing = true) {
    return status ? "ok" : file_io::io_error_text(status.error(), writing);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// What the page holds after reading a document: its digest and target key.
struct ReadState {
    std::string sha256;
    std::string key;
};

ReadState read_state(const fs::path& path) {
    auto target = DocumentTarget::resolve(path);
    EXPECT_TRUE(target);
    return {core::sha256_hex(read_file(path)), target->key()};
}

WriteChecks checks_of(const fs::path& path, const ReadState& state) {
    return WriteChecks{state.sha256, ExpectedTarget{path, state.key}};
}

}  // namespace

TEST(WriteAtomic, ReplacesKeepingNameAndModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "a.hwp", "old");
    ::chmod((dir / "a.hwp").c_str(), 0640);
    ASSERT_EQ(text_of(save(dir / "a.hwp", "new content")), "ok");
    EXPECT_EQ(read_file(dir / "a.hwp"), "new content");
    EXPECT_EQ(mode_of(dir / "a.hwp"), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.hwp"});

    ASSERT_EQ(text_of(save(dir / "fresh.hwp", "")), "ok");
    EXPECT_EQ(read_file(dir / "fresh.hwp"), "");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.hwp", "fresh.hwp"}));
}

TEST(WriteAtomic, LeftoversOfAKilledWriterWithTheSamePidDoNotBlockSaves) {
    TempDir dir;
    write_file(dir / "a.hwp", "old");
    // A writer killed mid-save by an earlier process that had our pid.
    std::set<std::string> leftovers;
    for (int n = 0; n < 10; ++n) {
        std::string name =
            ".a.hwp." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".writing";
        write_file(dir / name, "stale");
        leftovers.insert(name);
    }
    ASSERT_EQ(text_of(save(dir / "a.hwp", "new")), "ok");
    EXPECT_EQ(read_file(dir / "a.hwp"), "new");
    leftovers.insert("a.hwp");
    EXPECT_EQ(names_in(dir.path()), leftovers);
}

TEST(WriteAtomic, RefusesFoldersAndReadOnlyFilesUnchanged) {
    TempDir dir;
    fs::create_directory(dir / "sub.hwp");
    EXPECT_EQ(text_of(save(dir / "sub.hwp", "x")), kFolder);

    write_file(dir / "ro.hwp", "keep");
    ::chmod((dir / "ro.hwp").c_str(), 0444);
    auto status = save(dir / "ro.hwp", "x");
    EXPECT_EQ(text_of(status), kReadOnly);
    EXPECT_EQ(status.error().kind(), file_io::ErrorKind::PermissionDenied);
    EXPECT_EQ(read_file(dir / "ro.hwp"), "keep");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"ro.hwp", "sub.hwp"}));
}

TEST(WriteAtomic, WritesThroughASymbolicLinkAndKeepsTheLink) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "doc.hwp", "old");
    fs::create_symlink(dir / "real" / "doc.hwp", dir / "link.hwp");
    ASSERT_EQ(text_of(save(dir / "link.hwp", "new")), "ok");
    EXPECT_TRUE(fs::is_symlink(dir / "link.hwp"));
    EXPECT_EQ(read_file(dir / "real" / "doc.hwp"), "new");
    EXPECT_EQ(names_in(dir / "real"), std::set<std::string>{"doc.hwp"});
}

TEST(WriteChecks, StaleDigestIsRefusedAndTheOtherProgramsContentStays) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "first");
    ReadState state = read_state(doc);
    write_file(doc, "changed by another program");
    EXPECT_EQ(text_of(save(doc, "ours", checks_of(doc, state))), kContentChanged);
    EXPECT_EQ(read_file(doc), "changed by another program");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.hwp"});
}

TEST(WriteChecks, DigestInUpperCaseMatches) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "first");
    ReadState state = read_state(doc);
    std::ranges::transform(state.sha256, state.sha256.begin(), ::toupper);
    ASSERT_EQ(text_of(save(doc, "second", checks_of(doc, state))), "ok");
    EXPECT_EQ(read_file(doc), "second");
}

TEST(WriteChecks, DigestOfAMissingFileOrOfWrongLengthIsRefused) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "first");
    std::string digest = core::sha256_hex(std::string_view("first"));
    EXPECT_EQ(text_of(save(doc, "x", WriteChecks{digest + "0", std::nullopt})), kContentChanged);
    EXPECT_EQ(text_of(save(dir / "gone.hwp", "x", WriteChecks{digest, std::nullopt})),
              kContentChanged);
    EXPECT_FALSE(fs::exists(dir / "gone.hwp"));
    EXPECT_EQ(read_file(doc), "first");
}

TEST(WriteChecks, TargetReplacedBySymbolicLinkIsRefusedAndNothingWritten) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "mine");
    write_file(dir / "other.hwp", "other");
    ReadState state = read_state(doc);
    fs::remove(doc);
    fs::create_symlink(dir / "other.hwp", doc);
    EXPECT_EQ(text_of(save(doc, "ours", checks_of(doc, state))), kTargetChanged);
    EXPECT_TRUE(fs::is_symlink(doc));
    EXPECT_EQ(read_file(dir / "other.hwp"), "other");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.hwp", "other.hwp"}));
}

TEST(WriteChecks, TargetDeletedAfterTheReadIsRefusedAndNothingWritten) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "mine");
    ReadState state = read_state(doc);
    fs::remove(doc);
    // With the key alone (no digest) the target check is what refuses.
    EXPECT_EQ(text_of(save(doc, "ours", WriteChecks{std::nullopt, ExpectedTarget{doc, state.key}})),
              kTargetChanged);
    EXPECT_EQ(text_of(save(doc, "ours", checks_of(doc, state))), kTargetChanged);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteChecks, UpperCaseTargetKeyNeverMatches) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "mine");
    std::string key = read_state(doc).key;
    std::ranges::transform(key, key.begin(), ::toupper);
    EXPECT_EQ(text_of(save(doc, "x", WriteChecks{std::nullopt, ExpectedTarget{doc, key}})),
              kTargetChanged);
    EXPECT_EQ(read_file(doc), "mine");
}

TEST(DocumentTarget, KeysOfExistingAndMissingFiles) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    auto missing = DocumentTarget::resolve(dir / "." / "a.hwp");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ(missing->path, fs::canonical(dir.path()) / "a.hwp");
    const std::string saved_key = missing->key_with_existence(true);
    EXPECT_NE(missing->key(), saved_key);

    write_file(doc, "now it exists");
    auto existing = DocumentTarget::resolve(doc);
    ASSERT_TRUE(existing);
    EXPECT_TRUE(existing->exists);
    EXPECT_EQ(existing->key(), saved_key);
    EXPECT_EQ(existing->key(), core::sha256_hex("\x01" + fs::canonical(doc).native()));

    auto in_missing_folder = DocumentTarget::resolve(dir / "nowhere" / "a.hwp");
    ASSERT_FALSE(in_missing_folder);
    EXPECT_EQ(file_io::io_error_text(in_missing_folder.error(), false), "파일을 찾을 수 없습니다");
}

TEST(DocumentTarget, PathsHoldingNulAreRefusedNotTruncated) {
    TempDir dir;
    write_file(dir / "a", "keep");
    fs::path sneaky(dir.path().native() + std::string("/a\0.hwp", 7));
    auto status = save(sneaky, "x");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), file_io::ErrorKind::InvalidInput);
    EXPECT_EQ(read_file(dir / "a"), "keep");
}

TEST(WriteNewAtomic, CreatesOnlyNewFiles) {
    TempDir dir;
    const fs::path doc = dir / "new.hwp";
    ASSERT_TRUE(file_io::write_new_atomic(doc, core::as_bytes("fresh")));
    EXPECT_EQ(read_file(doc), "fresh");

    auto again = file_io::write_new_atomic(doc, core::as_bytes("other"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), file_io::ErrorKind::AlreadyExists);
    EXPECT_FALSE(again.error().os_code());  // reported by kind only
    EXPECT_EQ(file_io::io_error_text(again.error(), true), kExists);
    EXPECT_EQ(read_file(doc), "fresh");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"new.hwp"});
}

TEST(WriteNewAtomic, ADanglingSymbolicLinkCountsAsExisting) {
    TempDir dir;
    fs::create_symlink(dir / "elsewhere.hwp", dir / "link.hwp");
    auto status = file_io::write_new_atomic(dir / "link.hwp", core::as_bytes("x"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), file_io::ErrorKind::AlreadyExists);
    EXPECT_FALSE(fs::exists(dir / "elsewhere.hwp"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"link.hwp"});
}

TEST(Backup, CopiesToTheBakNameAndReplacesTheOlderBackup) {
    TempDir dir;
    const fs::path doc = dir / "report.hwpx";
    write_file(doc, "version one");
    ::chmod(doc.c_str(), 0604);
    ASSERT_TRUE(file_io::backup_original(doc));
    EXPECT_EQ(read_file(dir / "report.bak"), "version one");
    EXPECT_EQ(mode_of(dir / "report.bak"), 0604u);

    write_file(doc, "version two");
    ASSERT_TRUE(file_io::backup_original(doc));
    EXPECT_EQ(read_file(dir / "report.bak"), "version two");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"report.bak", "report.hwpx"}));
    EXPECT_EQ(file_io::backup_path(dir / "a"), dir / "a.bak");
}

TEST(Backup, NeverCopiesAFileOntoItself) {
    TempDir dir;
    write_file(dir / "x.bak", "precious");
    auto refused = file_io::backup_original(dir / "x.bak");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("백업 파일을 만들지 못했습니다. ")) << refused.error();
    EXPECT_EQ(read_file(dir / "x.bak"), "precious");

    // The same file under another name (a hard link named like the backup).
    write_file(dir / "y.hwp", "also precious");
    fs::create_hard_link(dir / "y.hwp", dir / "y.bak");
    EXPECT_FALSE(file_io::backup_original(dir / "y.hwp"));
    EXPECT_EQ(read_file(dir / "y.hwp"), "also precious");
}

TEST(Backup, RefusesFoldersAndReadOnlyFiles) {
    TempDir dir;
    fs::create_directory(dir / "f.hwp");
    EXPECT_EQ(file_io::backup_original(dir / "f.hwp").error(), kFolder);
    write_file(dir / "ro.hwp", "x");
    ::chmod((dir / "ro.hwp").c_str(), 0444);
    EXPECT_EQ(file_io::backup_original(dir / "ro.hwp").error(), kReadOnly);
    EXPECT_FALSE(fs::exists(dir / "ro.bak"));
    auto missing = file_io::backup_original(dir / "none.hwp");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "백업 파일을 만들지 못했습니다. 저장할 폴더를 찾을 수 없습니다. 다른 위치에 저장해 "
              "주세요.");
}
