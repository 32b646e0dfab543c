// The shared lock-file helper against another process holding the same lock
// (flock(1)) and against a child process started while it is held.
#include "core/file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include "support/lock_holder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::lock_is_free;
using testing_support::LockHolder;

TEST(FileLock, WaitsForAnotherProcessAndAStopEndsTheWait) {
    testing_support::TempDir dir;
    auto path = dir / "store.lock";
    LockHolder holder(path);

    // Two layers: the outer result fails when the lock file cannot be used, the inner one is empty
    // when someone else holds the lock. A busy lock is thus no error.
    auto tried = core::FileLock::try_acquire(path);
    ASSERT_TRUE(tried) << tried.error().message;
    EXPECT_FALSE(tried->has_value()) << "the lock was taken while another process held it";

    std::stop_source stopped;
    // The delay gives acquire time to start waiting; `holder` keeps the lock throughout, so only
    // the stop can end that wait.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stopped.request_stop();
    });
    auto gave_up = core::FileLock::acquire(path, stopped.get_token());
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().code, ECANCELED);

    // A waiter that is not stopped gets the lock once the holder lets go.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(100ms);
        holder.let_go();
    });
    auto got = core::FileLock::acquire(path, std::stop_token{});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(lock_is_free(path));
    got->release();
    EXPECT_TRUE(lock_is_free(path));
}

TEST(FileLock, TwoHoldersInOneProcessExcludeEachOther) {
    testing_support::TempDir dir;
    auto path = dir / "store.lock";
    auto first = core::FileLock::acquire(path, std::stop_token{});
    ASSERT_TRUE(first);
    // A lock owned by the process, as fcntl record locks are, would be granted a second time here.
    auto second = core::FileLock::try_acquire(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
}

TEST(FileLock, AChildStartedWhileHeldDoesNotKeepIt) {
    testing_support::TempDir dir;
    auto path = dir / "store.lock";
    auto lock = core::FileLock::acquire(path, std::stop_token{});
    ASSERT_TRUE(lock);
    // The child must outlive the check: an inherited descriptor could hold the lock as long as the
    // child runs, even after the release here. It is then killed and reaped, and its pipes are
    // closed by hand.
    auto child = testing_support::spawn_piped("/bin/sleep", {"60"});
    lock->release();
    EXPECT_TRUE(lock_is_free(path)) << "the child inherited the lock";
    ::kill(child.pid, SIGKILL);
    testing_support::wait_exit_status(child.pid);
    for (int fd : {child.in, child.out, child.err}) ::close(fd);
}

TEST(FileLock, AnUnopenableLockFileIsAnOsError) {
    testing_support::TempDir dir;
    // The folder `no` does not exist: acquire neither creates it nor waits for it.
    auto missing = core::FileLock::acquire(dir / "no" / "store.lock", std::stop_token{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}
