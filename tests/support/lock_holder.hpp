// Another process holding an exclusive flock(2) on a lock file: flock(1) from
// util-linux, kept waiting on its standard input. The lock is taken when the
// constructor returns and let go by `let_go` (or the destructor). Header-only;
// test code only.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace testing_support {

class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& lock_file) {
        // -o: the shell that waits does not inherit the lock; flock(1) itself
        // holds it until the shell ends.
        child_ =
            spawn_piped("/usr/bin/flock", {"-o", lock_file.string(), "-c", "echo held; read line"});
        std::string seen;
        while (seen.find("held\n") == std::string::npos) {
            pollfd p{child_.out, POLLIN, 0};
            char chunk[64];
            ssize_t n = ::poll(&p, 1, 60'000) > 0 ? ::read(child_.out, chunk, sizeof chunk) : -1;
            if (n <= 0) {
                let_go();
                throw std::runtime_error("flock(1) did not take the lock");
            }
            seen.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ~LockHolder() { let_go(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Ends the holder and waits until it has gone, so the lock is free.
    void let_go() {
        if (child_.pid < 0) return;
        ::close(child_.in);
        wait_exit_status(child_.pid);
        ::close(child_.out);
        ::close(child_.err);
        child_.pid = -1;
    }

  private:
    PipedChild child_;
};

// Whether another process can take the lock right now (flock -n).
inline bool lock_is_free(const std::filesystem::path& lock_file) {
    return run_process("/usr/bin/flock", {"-n", lock_file.string(), "true"}, "").exit_status == 0;
}

}  // namespace testing_support
