/*
 * Exercises saving on a real file system: replacing a document atomically, creating one only if
 * the name is free, and copying the original to a backup. For guarded saves, read_state takes the
 * digest and the target key, the test then changes the folder, and checks_of hands the old state
 * to `save`, which must refuse. Refusals are compared by kind or by the text a user would see.
 * Afterwards the tests look at the contents and often at the whole folder listing, since a
 * temporary file left behind would show up there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "file_io/direct_io.hpp"
#include "file_io/io_error.hpp"
#include "file_io/replace.hpp"
#include "support/file_io_texts.hpp"
#include "support/page_cache.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using file_io::DocumentTarget;
using file_io::ExpectedTarget;
using file_io::WriteChecks;
using testing_support::cached_share;
using testing_support::direct_io_offered;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using namespace testing_support::file_io_texts;
// Expected from both a save and a backup aimed at a folder, so the two must keep the same wording.
constexpr const char* kFolder = "폴더 이름으로는 저장할 수 없습니다";

// With the default empty checks a save replaces whatever is there; guards apply only when a test
// passes them.
file_io::IoStatus save(const fs::path& path, std::string_view bytes,
                       const WriteChecks& checks = {}) {
    return file_io::write_atomic_matching(path, core::as_bytes(bytes), checks);
}

// Turns a status into one string, so that a failed comparison prints the reason and not just
// false. `writing` selects the wording for a failed write or a failed read.
std::string text_of(const file_io::IoStatus& status, bool writing = true) {
    return status ? "ok" : file_io::io_error_text(status.error(), writing);
}

// Follows links and drops the file type bits. The mask 07777 also keeps the setuid, setgid and
// sticky bits, so an unexpected one would fail the comparison.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// What the page holds after reading a document: its digest and target key.
struct ReadState {
    // Digest of the whole content, which notices other bytes under the same name.
    std::string sha256;
    // Depends on the resolved path and on whether the file exists, not on its content, so it
    // notices a swapped link or a deletion.
    std::string key;
};

// Has to be called before the test alters the folder, because the result stands for what the page
// remembers from its earlier read.
ReadState read_state(const fs::path& path) {
    auto target = DocumentTarget::resolve(path);
    EXPECT_TRUE(target);
    return {core::sha256_hex(read_file(path)), target->key()};
}

// Sets both guards, so either may refuse. Tests that need to know which one did build WriteChecks
// themselves and leave the other empty.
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
    // 0640 is neither the 0600 that mkstemp gives nor the 0644 that a common umask leaves, so it
    // must have been carried over from the old file.
    EXPECT_EQ(mode_of(dir / "a.hwp"), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.hwp"});

    // No old file and no bytes: the save must still create an empty document.
    ASSERT_EQ(text_of(save(dir / "fresh.hwp", "")), "ok");
    EXPECT_EQ(read_file(dir / "fresh.hwp"), "");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.hwp", "fresh.hwp"}));
}

TEST(WriteAtomic, LargeFilesArriveWholeWhateverTheirSizeAndWhereTheirBytesStart) {
    // Large files go past the page cache in whole pages from memory the
    // device can take them from, the rest through the cache: every split of
    // a file between the two, from bytes that start anywhere, must come out
    // byte for byte.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Room for the largest case, 24 MiB, plus its start of 4100 bytes; a new case must stay within
    // this size.
    std::vector<std::uint8_t> source(3 * 8 * kMiB + 8192);
    // Neighbouring pages hold different bytes, so a page written twice or one place off would show
    // up in the comparison.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    // With steps of 8 MiB, 20 MiB + 123 bytes makes two full steps, one of 4 MiB and a tail of 123
    // bytes. The starts 1, 57 and 4100 are not multiples of the page size, so the source memory
    // cannot be relied on to be aligned.
    struct Case {
        std::size_t size;
        std::size_t start;  // where the bytes begin in `source`
    } cases[] = {
        {8 * kMiB - 1, 0},         // just below the size that takes the road
        {8 * kMiB, 0},             // one whole step
        {8 * kMiB + 1, 1},         // one byte past it, from an odd address
        {8 * kMiB + 4095, 4096},   // all but one byte of a page in the tail
        {20 * kMiB + 123, 57},     // a short last step and a tail
        {3 * 8 * kMiB, 4096 + 4},  // several whole steps, start off by 4
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes from " + std::to_string(c.start));
        const std::span<const std::uint8_t> bytes(source.data() + c.start, c.size);
        const std::string expected(bytes.begin(), bytes.end());
        write_file(dir / "big.hwp", "old");
        ASSERT_EQ(text_of(file_io::write_atomic_matching(dir / "big.hwp", bytes, {})), "ok");
        ASSERT_EQ(text_of(file_io::write_new_atomic(dir / "new.hwp", bytes)), "ok");
        // Where the file system offers it, a large file really went past the
        // cache: hardly any of it is there before it is read back.
        if (c.size >= file_io::kDirectFrom && direct_io_offered(dir / "big.hwp")) {
            EXPECT_LT(cached_share(dir / "big.hwp"), 0.5);
            EXPECT_LT(cached_share(dir / "new.hwp"), 0.5);
        }
        // Compared as a plain bool because EXPECT_EQ would print both strings, many megabytes
        // each, on a mismatch.
        EXPECT_TRUE(read_file(dir / "big.hwp") == expected);
        EXPECT_TRUE(read_file(dir / "new.hwp") == expected);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"big.hwp", "new.hwp"}));
        // write_new_atomic refuses a name that exists, so the next case needs this one gone.
        fs::remove(dir / "new.hwp");
    }
}

TEST(WriteAtomic, LeftoversOfAKilledWriterWithTheSamePidDoNotBlockSaves) {
    TempDir dir;
    write_file(dir / "a.hwp", "old");
    // A writer killed mid-save by an earlier process that had our pid.
    std::set<std::string> leftovers;
    // These are names this very process could form for its own temporary file, with counters 0 to
    // 9. The save has to get past them instead of failing because a name is taken.
    for (int n = 0; n < 10; ++n) {
        std::string name =
            ".a.hwp." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".writing";
        write_file(dir / name, "stale");
        leftovers.insert(name);
    }
    ASSERT_EQ(text_of(save(dir / "a.hwp", "new")), "ok");
    EXPECT_EQ(read_file(dir / "a.hwp"), "new");
    leftovers.insert("a.hwp");
    // The stale files stay: they were written just now, and the pid in their names belongs to a
    // running process, this one.
    EXPECT_EQ(names_in(dir.path()), leftovers);
}

TEST(WriteAtomic, NamesOfUpTo255BytesCanBeSaved) {
    TempDir dir;
    // 2 + 83 * 3 + 4 = 255 bytes, the longest name the file system takes.
    std::string name = "ab";
    // Each "가" is three bytes in UTF-8, so the name has only 89 characters but fills the limit. A
    // temporary name made by adding to it would be too long, so the target's name has to be cut
    // there.
    for (int i = 0; i < 83; ++i) name += "가";
    name += ".hwp";
    ASSERT_EQ(name.size(), 255u);
    write_file(dir / name, "old");
    ASSERT_EQ(text_of(save(dir / name, "new")), "ok");
    EXPECT_EQ(read_file(dir / name), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
}

TEST(WriteAtomic, TemporaryNamesStayWithin255BytesAndCutOnlyWholeCharacters) {
    const std::string hangul_255 = [] {
        std::string name = "ab";
        for (int i = 0; i < 83; ++i) name += "가";
        return name + ".hwp";
    }();
    struct Case {
        std::string name;
        std::string expected;
    };
    // With pid 47110 and counter 0, 17 bytes are fixed: 238 are left for
    // the target's name.
    const Case cases[] = {
        {"a.hwp", ".a.hwp.47110-0.writing"},
        {std::string(238, 'x'), "." + std::string(238, 'x') + ".47110-0.writing"},
        {std::string(239, 'x'), "." + std::string(238, 'x') + ".47110-0.writing"},
        // "ab" and 78 syllables are 236 bytes; the 79th would be split.
        {hangul_255, "." + hangul_255.substr(0, 2 + 78 * 3) + ".47110-0.writing"},
    };
    // The 17 fixed bytes are the leading dot, the dot after the name, the 7 of "47110-0" and the 8
    // of ".writing". The Hangul name is cut to 236 bytes and not 238, which gives a temporary name
    // of 253 bytes.
    for (const Case& c : cases) {
        std::string temp = file_io::beside_temporary_name(c.name, "47110", "0");
        EXPECT_EQ(temp, c.expected) << c.name.size();
        EXPECT_LE(temp.size(), 255u);
        EXPECT_TRUE(core::is_valid_utf8(temp));
    }
}

// A save removes what killed writers left beside its own target once they
// are old enough, and nothing else.
TEST(WriteAtomic, RemovesOnlyStaleLeftoversOfDeadWritersOfTheSameTarget) {
    TempDir dir;
    const std::string target = "a.hwp";
    // A process that has ended: its pid names no running process.
    pid_t child = ::fork();
    // _exit ends the child at once, without running the exit handlers or flushing the output
    // buffers it shares by copy with the test process.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Reaping matters: until it is waited for, an ended child still occupies its pid and would
    // look like a running process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    // The parent is a process that is surely running and is not this one, so the row below does
    // not pass merely because the pid is our own.
    const std::string live = std::to_string(::getppid());
    std::string long_target(250, 'y');
    long_target += ".hwp";
    // The target's name is 254 bytes, so this leftover carries only a cut form of it. It can be
    // matched only by cutting the target's name in the same way.
    const std::string long_leftover = file_io::beside_temporary_name(long_target, dead, "12");

    struct Leftover {
        std::string name;
        bool stale;  // last changed 11 minutes ago
        bool removed;
    };
    // Only the first row meets every condition: the saved target's name, the exact form, a writer
    // that has ended and enough age. Each of the others fails at least one and must survive.
    const Leftover leftovers[] = {
        {".a.hwp." + dead + "-3.writing", true, true},
        {long_leftover, true, false},                     // another target's
        {".a.hwp." + dead + "-4.writing", false, false},  // changed lately
        {".a.hwp." + live + "-0.writing", true, false},   // its writer runs
        {".b.hwp." + dead + "-0.writing", true, false},   // another target's
        {".a.hwp." + dead + "-05.writing", true, false},  // not a name we make
        {"a.hwp." + dead + "-0.writing", true, false},    // not hidden
        {".a.hwp." + dead + "-0.writing.bak", true, false},
        {".a.hwp.-0.writing", true, false},
        {".Ab3xYz", true, false},  // a create-only temporary
    };
    const auto eleven_minutes_ago = [](const fs::path& path) {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 11 * 60;
        times[1] = times[0];
        // Sets both the access and the change time. Without AT_SYMLINK_NOFOLLOW the call on the
        // link below would age the document it points to and leave the link itself looking new.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    write_file(dir / target, "old");
    for (const Leftover& leftover : leftovers) {
        write_file(dir / leftover.name, "stale");
        if (leftover.stale) eleven_minutes_ago(dir / leftover.name);
    }
    // Named like a stale leftover, but a folder and a link: never touched.
    const std::string folder = ".a.hwp." + dead + "-5.writing";
    const std::string link = ".a.hwp." + dead + "-6.writing";
    fs::create_directory(dir / folder);
    fs::create_symlink(dir / target, dir / link);
    eleven_minutes_ago(dir / folder);
    eleven_minutes_ago(dir / link);

    ASSERT_EQ(text_of(save(dir / target, "new")), "ok");
    EXPECT_EQ(read_file(dir / target), "new");
    for (const Leftover& leftover : leftovers)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / leftover.name)), !leftover.removed)
            << leftover.name;
    EXPECT_TRUE(fs::is_directory(dir / folder));
    EXPECT_TRUE(fs::is_symlink(dir / link));

    // The long target's own save finds its cut-name leftover.
    write_file(dir / long_target, "old");
    ASSERT_EQ(text_of(save(dir / long_target, "new")), "ok");
    EXPECT_FALSE(fs::exists(dir / long_leftover));
}

TEST(WriteAtomic, RefusesFoldersAndReadOnlyFilesUnchanged) {
    TempDir dir;
    fs::create_directory(dir / "sub.hwp");
    EXPECT_EQ(text_of(save(dir / "sub.hwp", "x")), kFolder);

    write_file(dir / "ro.hwp", "keep");
    ::chmod((dir / "ro.hwp").c_str(), 0444);
    // Renaming over a file needs write permission on the folder only, so the system would let the
    // replacement happen. The refusal has to come from a look at the file's own mode.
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
    // Renaming a new file onto the link's own name would turn the link into a regular file, so the
    // save has to work on the file behind it.
    ASSERT_EQ(text_of(save(dir / "link.hwp", "new")), "ok");
    EXPECT_TRUE(fs::is_symlink(dir / "link.hwp"));
    EXPECT_EQ(read_file(dir / "real" / "doc.hwp"), "new");
    // Lists the real folder, where a temporary file placed beside the resolved target would have
    // been left.
    EXPECT_EQ(names_in(dir / "real"), std::set<std::string>{"doc.hwp"});
}

TEST(WriteChecks, StaleDigestIsRefusedAndTheOtherProgramsContentStays) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "first");
    ReadState state = read_state(doc);
    // The path and the file's existence are unchanged, so the key still matches and only the
    // digest can refuse.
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
    // Hex digits of the digest are compared without regard to case, unlike those of the target key
    // further down.
    std::ranges::transform(state.sha256, state.sha256.begin(), ::toupper);
    ASSERT_EQ(text_of(save(doc, "second", checks_of(doc, state))), "ok");
    EXPECT_EQ(read_file(doc), "second");
}

TEST(WriteChecks, DigestOfAMissingFileOrOfWrongLengthIsRefused) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    write_file(doc, "first");
    std::string digest = core::sha256_hex(std::string_view("first"));
    // The digest with "0" added is 65 characters long and its first 64 are right, so comparing
    // only a prefix would wrongly accept it.
    EXPECT_EQ(text_of(save(doc, "x", WriteChecks{digest + "0", std::nullopt})), kContentChanged);
    // Expecting a digest means a file was read earlier. If it is gone, that is a change and not
    // leave to create a new one.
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
    // The digest is wrong here too, as the link leads to "other", yet the answer names the target.
    // The target check therefore takes precedence over the content check.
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
    // Keys are compared exactly, so the same digits in upper case count as another target. Code
    // that passes a key along must not change its case.
    std::ranges::transform(key, key.begin(), ::toupper);
    EXPECT_EQ(text_of(save(doc, "x", WriteChecks{std::nullopt, ExpectedTarget{doc, key}})),
              kTargetChanged);
    EXPECT_EQ(read_file(doc), "mine");
}

TEST(DocumentTarget, KeysOfExistingAndMissingFiles) {
    TempDir dir;
    const fs::path doc = dir / "a.hwp";
    // Resolving a file that does not exist is allowed as long as its folder does: the folder is
    // made canonical and the name is added to it.
    auto missing = DocumentTarget::resolve(dir / "." / "a.hwp");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ(missing->path, fs::canonical(dir.path()) / "a.hwp");
    // The key this path will have once the file exists, so it can be known before the first save.
    // The assertion after the file is written confirms it.
    const std::string saved_key = missing->key_with_existence(true);
    EXPECT_NE(missing->key(), saved_key);

    write_file(doc, "now it exists");
    auto existing = DocumentTarget::resolve(doc);
    ASSERT_TRUE(existing);
    EXPECT_TRUE(existing->exists);
    EXPECT_EQ(existing->key(), saved_key);
    // Spells out the recipe: a byte of 1 for "exists", then the canonical path, hashed together. A
    // change to either part changes each key already handed out.
    EXPECT_EQ(existing->key(), core::sha256_hex("\x01" + fs::canonical(doc).native()));

    auto in_missing_folder = DocumentTarget::resolve(dir / "nowhere" / "a.hwp");
    ASSERT_FALSE(in_missing_folder);
    EXPECT_EQ(file_io::io_error_text(in_missing_folder.error(), false), "파일을 찾을 수 없습니다");
}

TEST(DocumentTarget, PathsHoldingNulAreRefusedNotTruncated) {
    TempDir dir;
    write_file(dir / "a", "keep");
    // The length 7 keeps the zero byte and what follows it. A system call would stop at the zero
    // and reach "a", an existing file, which is why it must be refused beforehand.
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

    // Other bytes than the first time, so the later read can tell a refusal from a silent
    // replacement.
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
    // The link's goal does not exist, so a check that follows links would call the name free, and
    // writing through it would create elsewhere.hwp.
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
    // The backup's name replaces the extension instead of adding to it, so report.hwpx and
    // report.hwp would share report.bak.
    ASSERT_TRUE(file_io::backup_original(doc));
    EXPECT_EQ(read_file(dir / "report.bak"), "version one");
    EXPECT_EQ(mode_of(dir / "report.bak"), 0604u);

    write_file(doc, "version two");
    ASSERT_TRUE(file_io::backup_original(doc));
    EXPECT_EQ(read_file(dir / "report.bak"), "version two");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"report.bak", "report.hwpx"}));
    // A name with no extension gets one added.
    EXPECT_EQ(file_io::backup_path(dir / "a"), dir / "a.bak");
}

TEST(Backup, NeverCopiesAFileOntoItself) {
    TempDir dir;
    write_file(dir / "x.bak", "precious");
    // The backup path of "x.bak" is "x.bak" itself, so source and destination are one file and the
    // copy must be refused before anything is written.
    auto refused = file_io::backup_original(dir / "x.bak");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("백업 파일을 만들지 못했습니다. "))
        << refused.error().message;
    EXPECT_EQ(read_file(dir / "x.bak"), "precious");

    // The same file under another name (a hard link named like the backup).
    write_file(dir / "y.hwp", "also precious");
    // The two paths differ but name one file, so comparing paths is not enough; only the identity
    // of the file tells.
    fs::create_hard_link(dir / "y.hwp", dir / "y.bak");
    EXPECT_FALSE(file_io::backup_original(dir / "y.hwp"));
    EXPECT_EQ(read_file(dir / "y.hwp"), "also precious");
}

TEST(Backup, RefusesFoldersAndReadOnlyFiles) {
    TempDir dir;
    fs::create_directory(dir / "f.hwp");
    EXPECT_EQ(file_io::backup_original(dir / "f.hwp").error().message, kFolder);
    write_file(dir / "ro.hwp", "x");
    ::chmod((dir / "ro.hwp").c_str(), 0444);
    // The same text as a refused save, with no backup file begun.
    EXPECT_EQ(file_io::backup_original(dir / "ro.hwp").error().message, kReadOnly);
    EXPECT_FALSE(fs::exists(dir / "ro.bak"));
    // Unlike the two refusals above, whose text stands alone, a missing source gets the backup
    // message first and then the reason.
    auto missing = file_io::backup_original(dir / "none.hwp");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "백업 파일을 만들지 못했습니다. 저장할 폴더를 찾을 수 없습니다. 다른 위치에 저장해 "
              "주세요.");
}
