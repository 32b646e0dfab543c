// Replaces one skill under the store lock, as put_skill_files does, and kills
// itself with SIGKILL at the named step of the swap ("none": runs to the end
// and prints "written"). The skill's files all hold VERSION, and the file set
// differs by version, so a mix of two versions shows.
// Usage: skills_crash_writer DATA_DIR OWNER NAME VERSION STEP
#include <signal.h>

#include <cstdio>
#include <stop_token>
#include <string>

#include "integration/skills_versions.hpp"
#include "skills/store.hpp"
#include "skills/write.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DATA_DIR OWNER NAME VERSION STEP\n", argv[0]);
        return 2;
    }
    const std::string step = argv[5];
    auto lock = skills::locked_skills(argv[1], argv[2], std::stop_token{});
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().message.c_str());
        return 1;
    }
    auto observer = [&step](skills::SwapStep at) {
        const char* names[] = {"staging_written", "backup_renamed", "swapped"};
        if (step == names[static_cast<int>(at)]) ::raise(SIGKILL);
    };
    auto written = skills::write_files(lock->skills, argv[3],
                                       skills_versions::files(std::stoi(argv[4])), false, observer);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    std::printf("written\n");
    return 0;
}
