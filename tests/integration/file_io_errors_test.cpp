// The sentences users see when the disk is full or a folder is not theirs,
// produced by real failures: a small tmpfs that fills up, and writes made by
// an unprivileged user (the tests run as root, who may write anywhere).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "core/encoding.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"
#include "file_io/replace.hpp"
#include "support/file_io_texts.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using namespace testing_support::file_io_texts;

// The mount lives as long as the object. Declare it after the TempDir that holds `at`: objects are
// destroyed in reverse order, so the disk is unmounted before the TempDir's own destructor runs.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directory(at_);
        // A refused mount is kept as a flag and not thrown, so the test can skip. At 1 MiB the
        // short document fits and the 2 MiB one does not.
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree at once even when a file on it is still open;
        // a plain unmount would fail as busy.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// Runs `work` in a child process as the unprivileged user nobody and answers
// the lines it printed.
std::vector<std::string> as_nobody(const std::function<std::vector<std::string>()>& work) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first: once setuid has given up root, setgid would be refused. Exit
        // status 3 shows up in the parent's status check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::string out;
        for (const std::string& line : work()) out += line + "\n";
        // The `_exit` below keeps the child from returning into the test, where its copy of the
        // TempDir would be destroyed while the parent still uses the folder.
        ssize_t unused = ::write(fds[1], out.data(), out.size());
        (void)unused;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string all;
    char chunk[512];
    // Reading ends when no write end is left open, hence the parent closed its own copy above. The
    // child is waited for only after this, since one blocked on a full pipe would not exit.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) all.append(chunk, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // this function.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(FileIoErrors, FullDiskGivesTheStorageSentenceAndKeepsTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    const fs::path doc = dir / "disk" / "a.hwp";
    write_file(doc, "the old document");

    std::string big(2 << 20, 'x');
    auto saved = file_io::write_atomic_matching(doc, core::as_bytes(big));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), file_io::ErrorKind::StorageFull);
    EXPECT_EQ(file_io::io_error_text(saved.error(), true), kFull);
    EXPECT_EQ(read_file(doc), "the old document");
    // The folder holds the old document alone, so a half-written new file left behind would fail
    // the test here.
    EXPECT_EQ(testing_support::names_in(dir / "disk"), std::set<std::string>{"a.hwp"});

    auto created = file_io::write_new_atomic(dir / "disk" / "b.hwp", core::as_bytes(big));
    ASSERT_FALSE(created);
    EXPECT_EQ(file_io::io_error_text(created.error(), true), kFull);

    // 100,000 entries of 22 characters make at least 2.2 million bytes of JSON, more than twice
    // the disk.
    std::vector<std::string> many(100000, "a recent document path");
    EXPECT_EQ(file_io::write_json(dir / "disk" / "recent-documents.json", many).error().message,
              kFull);
    EXPECT_EQ(testing_support::names_in(dir / "disk"), std::set<std::string>{"a.hwp"});
}

TEST(FileIoErrors, PermissionSentencesForAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    TempDir dir;
    // Root's folder, readable by everyone, writable by root only.
    const fs::path folder = dir / "roots";
    fs::create_directory(folder);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    // Everyone may write to this file but not to its folder. The refusal in lines[0] therefore
    // shows that replacing it needs the right to the folder, the file's own mode not being enough.
    write_file(folder / "a.hwp", "root's document");
    ::chmod((folder / "a.hwp").c_str(), 0666);
    write_file(folder / "secret.json", "[]");
    ::chmod((folder / "secret.json").c_str(), 0600);

    // Outcomes travel as text, one line per call and in this order, so the indexes below follow
    // the calls. A failed EXPECT in here would be noted in the child's memory only, and the parent
    // would not hear of it.
    auto lines = as_nobody([&] {
        std::vector<std::string> out;
        auto replaced = file_io::write_atomic_matching(folder / "a.hwp", core::as_bytes("x"));
        out.push_back(replaced ? "ok" : file_io::io_error_text(replaced.error(), true));
        auto created = file_io::write_new_atomic(folder / "new.hwp", core::as_bytes("x"));
        out.push_back(created ? "ok" : file_io::io_error_text(created.error(), true));
        auto stored = file_io::write_json(folder / "new.json", std::vector<std::string>{"a"});
        out.push_back(stored ? "ok" : stored.error().message);
        auto read = file_io::read_json_strict<std::vector<std::string>>(folder / "secret.json");
        out.push_back(read ? "ok" : read.error().message);
        auto target = file_io::DocumentTarget::resolve(folder / "secret.json");
        out.push_back(target ? "resolved" : file_io::io_error_text(target.error(), false));
        return out;
    });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], kNoPermissionWriting);
    EXPECT_EQ(lines[1], kNoPermissionWriting);
    EXPECT_EQ(lines[2], kNoPermissionWriting);
    EXPECT_EQ(lines[3], "secret.json 파일을 읽지 못했습니다: Permission denied (os error 13)");
    EXPECT_EQ(lines[4], "resolved");  // resolving needs no read permission
    EXPECT_EQ(read_file(folder / "a.hwp"), "root's document");
    EXPECT_EQ(testing_support::names_in(folder), (std::set<std::string>{"a.hwp", "secret.json"}));
}
