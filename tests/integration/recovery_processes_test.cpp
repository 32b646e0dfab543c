// Drafts between running copies of the program: sorrel-invoke processes on
// one data folder, a writer killed with SIGKILL at random moments, and a
// child the writer started that outlives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/crypto.hpp"
#include "integration/recovery_documents.hpp"
#include "recovery/commands.hpp"
#include "recovery/leftovers.hpp"
#include "support/driver_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

namespace {

// The same refusal is expected for a draft a live copy owns and for one another copy has already
// taken over. The text is compared exactly, so rewording it in the program breaks these tests.
const std::string kChanged = "복구본이 바뀌었거나 다른 창에서 사용 중입니다. 다시 확인해 주세요.";

// Builds the same layout as body_of, then Base64-encodes it because a driver request is JSON and
// cannot carry raw bytes. The length counts the bytes of the dumped header: 300 (0x012C) is
// written as 2C 01 00 00.
std::string body_base64(const Json& header, std::string_view document) {
    std::string h = core::dump_json(header);
    core::Bytes out(4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(h.size() >> (8 * i));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), document.begin(), document.end());
    return core::base64_encode(out);
}

// The name is derived from the id, so "0a1" is later listed as "0a1.hwp". Unlike the crash
// writer's header, this one carries no hash.
Json write_request(const std::string& id, std::string_view document) {
    return {{"cmd", "write_recovery_draft"},
            {"body", body_base64({{"id", id}, {"name", id + ".hwp"}}, document)}};
}

Json list_request() {
    return {{"cmd", "list_recovery_drafts"}, {"args", Json::object()}};
}

Json read_request(const std::string& id, const std::string& version) {
    return {{"cmd", "read_recovery_draft"}, {"args", {{"id", id}, {"expectedVersion", version}}}};
}

// Undecodable Base64 becomes a marker text, so the caller's comparison fails instead of an empty
// optional being dereferenced.
std::string raw_text(const Json& answer) {
    auto bytes = core::base64_decode(answer.at("raw").get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(not Base64)");
}

// The wait matters as much as the signal: kill() only sends it, and whether a draft is still owned
// may be judged only after the process has ended. The pid must be a direct child of the test, or
// waitpid cannot wait for it.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Reads one line from a child's output within 60 s.
std::string line_of(int fd, std::string& buffer) {
    // The buffer is searched before reading because one read may bring several lines. From "wrote
    // 0\nwrote 1\nwr" the call returns "wrote 0" and leaves the rest, so a caller must pass the
    // same buffer for the same descriptor each time.
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error, end of file and a read error all give an empty string, which
        // fails the callers' prefix checks. The wait starts afresh for each chunk.
        if (::poll(&p, 1, 60000) <= 0) return {};
        char chunk[256];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

TEST(RecoveryProcesses, ADraftIsOfferedToOthersOnlyOnceItsOwnerDied) {
    testing_support::TempDir data;
    std::vector<std::string> args{"--data-dir", data.path().string(), "--memory-credentials"};
    std::string document(300'000, '\0');
    // The bytes wrap modulo 256 (i = 37 gives 259, stored as 3), and as 7 is odd all 256 values
    // occur. The document thus holds zero bytes and invalid UTF-8, which text handling on the way
    // would damage.
    for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7);

    testing_support::DriverSession p1(args), p2(args), p3(args);
    ASSERT_EQ(p1.call(write_request("0a1", document)), Json({{"ok", nullptr}}));
    // While P1 lives its draft is neither listed nor readable. The made-up version "x" gets the
    // general refusal, which does not reveal that P1 owns the draft.
    EXPECT_EQ(p2.call(list_request()), Json({{"ok", Json::array()}}));
    EXPECT_EQ(p2.call(read_request("0a1", "x")), Json({{"err", kChanged}}));

    p1.kill();
    Json listed = p2.call(list_request());
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    const Json& draft = listed["ok"][0];
    EXPECT_EQ(draft["id"], "0a1");
    EXPECT_EQ(draft["name"], "0a1.hwp");
    // A read must name the version the listing gave; it shows that the draft is still the one that
    // was listed.
    std::string version = draft["version"];

    Json read = p2.call(read_request("0a1", version));
    ASSERT_TRUE(read.contains("raw")) << read;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes.
    EXPECT_TRUE(raw_text(read) == document);
    // P2 owns it now: a third copy with the same version is refused.
    EXPECT_EQ(p3.call(read_request("0a1", version)), Json({{"err", kChanged}}));
    // P1 is dead, yet the list is empty: P2's read took the draft over, and P2 is still running.
    EXPECT_EQ(p3.call(list_request()), Json({{"ok", Json::array()}}));
}

TEST(RecoveryProcesses, QuittingDeletesOnlyTheDraftsThisCopyWrote) {
    testing_support::TempDir data;
    std::vector<std::string> args{"--data-dir", data.path().string(), "--memory-credentials"};
    {
        testing_support::DriverSession crashed(args);
        ASSERT_EQ(crashed.call(write_request("01", "left over")), Json({{"ok", nullptr}}));
        crashed.kill();
    }
    testing_support::DriverSession other(args);
    ASSERT_EQ(other.call(write_request("02", "other's")), Json({{"ok", nullptr}}));
    // Three drafts now differ only in their owner: 01 belongs to a dead copy, 02 to a live one and
    // 03 to the copy that quits. Only 03 may go.
    auto quitting = testing_support::run_driver(
        args, {write_request("03", "mine"), {{"cmd", "quit_app"}, {"args", Json::object()}}});
    EXPECT_EQ(quitting.exit_status, 0) << quitting.err;
    EXPECT_FALSE(fs::exists(data / "sessions" / "03"));
    EXPECT_TRUE(fs::exists(data / "sessions" / "01" / "recovery.hwp"));
    EXPECT_TRUE(fs::exists(data / "sessions" / "02" / "recovery.hwp"));
}

// Ownership must end with the writer itself. If the sleeping child inherited whatever marks the
// draft as owned, the draft would stay hidden for as long as the child ran.
TEST(RecoveryProcesses, AChildOfADeadWriterDoesNotKeepItsDraftOwned) {
    testing_support::TempDir data;
    auto writer = testing_support::spawn_piped(testing_support::bin_dir() / "recovery_draft_writer",
                                               {data.path().string(), "hold", "0b1", "held text"});
    std::string buffer;
    std::string ready = line_of(writer.out, buffer);
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    // Skips the six characters of "ready ", so "ready 4242" gives 4242.
    pid_t sleeper = std::stoi(ready.substr(6));
    kill_and_reap(writer.pid);
    // Signal 0 delivers nothing and only checks that the process exists. Without a living child
    // the listing below would prove nothing.
    ASSERT_EQ(::kill(sleeper, 0), 0) << "the child should still run";

    auto listed =
        testing_support::run_driver({"--data-dir", data.path().string()}, {list_request()});
    ::kill(sleeper, SIGKILL);
    auto lines = testing_support::json_lines(listed);
    ASSERT_EQ(lines.size(), 1u) << listed.err;
    ASSERT_EQ(lines[0]["ok"].size(), 1u) << lines[0];
    EXPECT_EQ(lines[0]["ok"][0]["id"], "0b1");
    ::close(writer.in);
    ::close(writer.out);
    ::close(writer.err);
}

// A writer alternates two documents of 1 MB in one draft and is killed at a
// random moment, a few dozen times: the listed draft always reads back one
// document whole, and a header that no longer describes its document is
// listed with its name and path only.
TEST(RecoveryProcesses, KilledWritesLeaveOneWholeDocument) {
    constexpr std::size_t kBytes = 1 << 20;
    constexpr int kRounds = 30;
    testing_support::TempDir data;
    // The writer calls the same function with the same tag and size, so both processes hold
    // identical bytes without passing them along.
    const core::Bytes a = recovery_testing::document('A', kBytes);
    const core::Bytes b = recovery_testing::document('B', kBytes);
    const std::string hash_a = core::sha256_hex(a), hash_b = core::sha256_hex(b);
    recovery::Drafts reader{data.path()};
    const fs::path sessions = data / "sessions";

    std::mt19937_64 random(std::random_device{}());
    // A first guess at the time of one write, used until a round has measured it.
    std::chrono::nanoseconds per_write = 10ms;
    int mismatches = 0;
    for (int round = 0; round < kRounds; ++round) {
        char id[8];
        // Each round has its own id, from "0000" to "001d", so a draft left by one round cannot be
        // taken for another's.
        std::snprintf(id, sizeof id, "%04x", round);
        auto writer = testing_support::spawn_piped(
            testing_support::bin_dir() / "recovery_draft_writer",
            {data.path().string(), "alternate", id, std::to_string(kBytes)});
        std::string buffer;
        // Zero lets the kill fall before any draft exists; a higher count makes sure an earlier
        // document is there to be replaced.
        const int complete = std::uniform_int_distribution<int>(0, 4)(random);
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < complete; ++i)
            ASSERT_TRUE(line_of(writer.out, buffer).starts_with("wrote")) << "writer stopped";
        // The average includes the writer's start, so it leans long. Four writes in 40 ms give 10
        // ms, and the delay below is then drawn from 0 to 15 ms: anywhere in the next write or
        // into the one after.
        if (complete > 0) per_write = (std::chrono::steady_clock::now() - started) / complete;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::uniform_int_distribution<long>(
            0, static_cast<long>(per_write.count() * 3 / 2))(random)));
        kill_and_reap(writer.pid);
        ::close(writer.in);
        ::close(writer.out);
        ::close(writer.err);

        auto listed = recovery::list_leftovers(reader, sessions, {});
        auto draft = std::find_if(listed.begin(), listed.end(),
                                  [&](const recovery::LeftoverDraft& d) { return d.id == id; });
        if (draft == listed.end()) {
            // Killed before its first document was in place.
            EXPECT_EQ(complete, 0) << "round " << round;
            continue;
        }
        // The draft must be readable whichever step the kill interrupted; only its header may be
        // out of step with it.
        auto document = recovery::read_draft(reader, sessions, id, draft->version);
        ASSERT_TRUE(document) << "round " << round << ": " << document.error().message;
        bool is_a = *document == a;
        ASSERT_TRUE(is_a || *document == b) << "round " << round << ": a mixed document";
        // A listed hash claims that the header describes this document, so both hash and name must
        // match the bytes read.
        if (draft->hash) {
            EXPECT_EQ(*draft->hash, is_a ? hash_a : hash_b) << "round " << round;
            EXPECT_EQ(draft->name, is_a ? "A.hwp" : "B.hwp") << "round " << round;
        } else {
            // The header of the next document over the previous one.
            ++mismatches;
            // The header is replaced before the document, so a kill between the two leaves, for
            // instance, document A under the name B.hwp.
            EXPECT_EQ(draft->name, is_a ? "B.hwp" : "A.hwp") << "round " << round;
            EXPECT_FALSE(draft->cloud);
        }
        ASSERT_TRUE(recovery::delete_draft(reader, sessions, id, std::nullopt));
    }
    // Recorded but not asserted, since chance decides whether a kill lands between header and
    // document.
    RecordProperty("mismatches", mismatches);
}
