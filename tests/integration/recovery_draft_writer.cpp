// A program that writes recovery drafts through the draft store, for tests
// that kill it. Two modes:
//   recovery_draft_writer DATA hold ID TEXT
//       writes draft ID holding TEXT, starts `sleep 60` with posix_spawn,
//       prints "ready <child pid>" and waits to be killed;
//   recovery_draft_writer DATA alternate ID BYTES
//       writes draft ID over and over, alternately document A and B (BYTES
//       each, see recovery_documents.hpp), printing "wrote <n>" after each.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "file_io/grants.hpp"
#include "integration/recovery_documents.hpp"
#include "recovery/writing.hpp"

extern char** environ;

using recovery_testing::body_of;

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    recovery::Drafts drafts{argv[1]};
    std::string mode = argv[2], id = argv[3];
    file_io::GrantedPaths grants;
    recovery::OwnerCheck no_account = [](std::string_view) -> core::Status {
        return core::fail("sign in");
    };
    auto write = [&](const std::string& name, std::span<const std::uint8_t> document) {
        std::string header =
            core::dump_json({{"id", id}, {"name", name}, {"hash", core::sha256_hex(document)}});
        return recovery::write_recovery_draft(drafts, no_account, grants,
                                              body_of(header, document));
    };
    if (mode == "hold") {
        std::string text = argv[4];
        if (auto written = write("held.hwp", core::as_bytes(text)); !written) {
            std::fprintf(stderr, "%s\n", written.error().message.c_str());
            return 1;
        }
        pid_t child = 0;
        char sleep_name[] = "sleep", seconds[] = "60";
        char* child_argv[] = {sleep_name, seconds, nullptr};
        if (posix_spawnp(&child, "sleep", nullptr, nullptr, child_argv, environ) != 0) return 1;
        std::printf("ready %d\n", static_cast<int>(child));
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "alternate") {
        std::size_t size = std::stoul(argv[4]);
        const core::Bytes docs[] = {recovery_testing::document('A', size),
                                    recovery_testing::document('B', size)};
        for (std::uint64_t n = 0;; ++n) {
            int which = static_cast<int>(n % 2);
            if (auto written = write(which ? "B.hwp" : "A.hwp", docs[which]); !written) {
                std::fprintf(stderr, "%s\n", written.error().message.c_str());
                return 1;
            }
            std::printf("wrote %llu\n", static_cast<unsigned long long>(n));
            std::fflush(stdout);
        }
    }
    return 2;
}
