// Kills a process that is saving a large document, at random moments, over
// and over: after every kill the document must be one complete generation,
// never older than the last save the writer reported, and every other entry
// in the folder must be a hidden temporary file that no listing of documents
// would take for one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "integration/file_io_crash_content.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDocumentBytes = 4 << 20;
constexpr int kRounds = 40;

// One writer process, read line by line.
class Writer {
  public:
    Writer(const fs::path& target, std::uint64_t first) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string program = (testing_support::bin_dir() / "file_io_crash_writer").string();
        std::string size = std::to_string(kDocumentBytes);
        std::string start = std::to_string(first);
        char* argv[] = {program.data(), const_cast<char*>(target.c_str()), size.data(),
                        start.data(), nullptr};
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("spawn " + program);
    }
    ~Writer() {
        kill();
        ::close(out_);
    }

    // The generation of the next "saved" line; nothing when the writer ended
    // or stayed silent for a minute.
    std::optional<std::uint64_t> next_saved() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.starts_with("saved ")) return std::stoull(line.substr(6));
                continue;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
            char chunk[256];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // SIGKILL, then every line it managed to write before dying.
    std::optional<std::uint64_t> kill() {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::optional<std::uint64_t> last;
        while (auto saved = next_saved()) last = saved;
        return last;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace

TEST(FileIoCrash, KilledWriterLeavesACompleteOldOrNewDocument) {
    testing_support::TempDir dir;
    const fs::path target = dir / "doc.hwp";
    std::string content;
    crash_content::fill(content, 0, kDocumentBytes);
    testing_support::write_file(target, content);
    const std::regex temporary(R"(\.doc\.hwp\.[0-9]+-[0-9]+\.writing)");

    std::mt19937_64 random(std::random_device{}());
    std::uint64_t on_disk = 0;
    std::uint64_t saves = 0;
    std::chrono::nanoseconds per_save = 20ms;
    for (int round = 0; round < kRounds; ++round) {
        Writer writer(target, on_disk + 1);
        // Let a random number of saves complete, then kill at a random moment
        // of the next one (or of the start-up, when that number is zero).
        const int complete = std::uniform_int_distribution<int>(0, 10)(random);
        std::uint64_t confirmed = on_disk;
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < complete; ++i) {
            auto saved = writer.next_saved();
            ASSERT_TRUE(saved) << "the writer stopped on its own";
            confirmed = *saved;
        }
        if (complete > 0) per_save = (std::chrono::steady_clock::now() - started) / complete;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::uniform_int_distribution<long>(
            0, static_cast<long>(per_save.count() * 12 / 10))(random)));
        if (auto last = writer.kill()) confirmed = *last;
        saves += confirmed - on_disk;

        const std::string now = testing_support::read_file(target);
        auto generation = crash_content::generation_of(now);
        ASSERT_TRUE(generation) << "round " << round << ": the document lost its header";
        // The reported save is on disk; the one in flight may be too.
        ASSERT_TRUE(*generation == confirmed || *generation == confirmed + 1)
            << "round " << round << ": generation " << *generation << ", confirmed " << confirmed;
        crash_content::fill(content, *generation, kDocumentBytes);
        ASSERT_TRUE(now == content)
            << "round " << round << ": generation " << *generation << " is incomplete or mixed";

        for (const auto& entry : fs::directory_iterator(dir.path())) {
            std::string name = entry.path().filename();
            if (name == "doc.hwp") continue;
            EXPECT_TRUE(std::regex_match(name, temporary)) << name;
            fs::remove(entry.path());  // a left-over of the killed writer
        }
        on_disk = *generation;
    }
    EXPECT_GE(saves, 100u);
}
