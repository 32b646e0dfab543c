// The log sink: what reaches standard error through GLib, and what a line may
// never carry.
#include "core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"

namespace {

TEST(LogScrub, CredentialsAreMaskedAndOrdinaryTextIsKept) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // Presigned and callback addresses keep only scheme, host and path.
        {"PUT https://b.storage.test/k/1?X-Amz-Signature=abc&X-Amz-Credential=d failed",
         "PUT https://b.storage.test/k/1?… failed"},
        {"redirect to \"http://127.0.0.1:4000/cb?code=c0de&state=s\"",
         "redirect to \"http://127.0.0.1:4000/cb?…\""},
        {"answered https://h.test/a#access_token=t0k", "answered https://h.test/a#…"},
        {"Authorization: Bearer eyJhbGciOi.x.y, retry", "Authorization: Bearer …, retry"},
        {"form grant_type=authorization_code&code=c0de&code_verifier=v3r",
         "form grant_type=authorization_code&code=…&code_verifier=…"},
        {R"(answer {"id_token":"eyJ\"x","expires_in":3600})",
         R"(answer {"id_token":"…","expires_in":3600})"},
        {"refresh_token: r3fr3sh; password=hunter2", "refresh_token: …; password=…"},
        // Words that merely contain a key, and ordinary failures, stay as they are.
        {"barcode=12 tokens: 3 encoding=utf-8", "barcode=12 tokens: 3 encoding=utf-8"},
        {"create /home/u/.local/share/x: Permission denied (os error 13)",
         "create /home/u/.local/share/x: Permission denied (os error 13)"},
        {"창 상태를 저장하지 못했습니다: 디스크가 가득 찼습니다",
         "창 상태를 저장하지 못했습니다: 디스크가 가득 찼습니다"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::log::scrub(c.in), c.out) << c.in;
}

TEST(LogScrub, EveryInstalledSinkSeesTheScrubbedLine) {
    std::string seen;
    core::log::set_sink([&](core::log::Level, std::string_view, std::string_view text) {
        seen = std::string(text);
    });
    core::log::warn("account", "token refresh failed for Bearer s3cr3t");
    core::log::set_sink(nullptr);
    EXPECT_EQ(seen, "token refresh failed for Bearer …");
}

// Runs `emit` with standard error sent into a pipe and answers what arrived.
template <class F>
std::string captured_stderr(F emit) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    emit();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    return out;
}

TEST(LogGlibSink, LinesReachStandardErrorUnderTheModuleWithDebugLinesOnRequest) {
    core::log::use_glib_sink();
    ::unsetenv("G_MESSAGES_DEBUG");
    std::string quiet = captured_stderr([] {
        core::log::warn("updater", "could not remove the previous version: /opt/x");
        core::log::error("shell", "the page's process ended");
        core::log::info("updater", "checked for updates");
        core::log::debug("updater", "manifest parsed");
    });
    ::setenv("G_MESSAGES_DEBUG", "updater", 1);
    std::string chatty = captured_stderr([] {
        core::log::info("updater", "checked for updates");
        core::log::debug("shell", "a debug line of another module");
    });
    ::unsetenv("G_MESSAGES_DEBUG");
    core::log::set_sink(nullptr);

    EXPECT_NE(quiet.find("updater-WARNING"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("could not remove the previous version: /opt/x"), std::string::npos);
    EXPECT_NE(quiet.find("shell-CRITICAL"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("checked for updates"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("manifest parsed"), std::string::npos) << quiet;
    EXPECT_NE(chatty.find("checked for updates"), std::string::npos) << chatty;
    EXPECT_EQ(chatty.find("another module"), std::string::npos) << chatty;
}

TEST(LogGlibSink, AMessageIsNeverReadAsAFormat) {
    core::log::use_glib_sink();
    std::string out = captured_stderr([] { core::log::warn("links", "100%s %n %d done"); });
    core::log::set_sink(nullptr);
    EXPECT_NE(out.find("100%s %n %d done"), std::string::npos) << out;
}

TEST(ErrorDescribed, OsFailuresCarryTheSystemsReasonBesideThePath) {
    EXPECT_EQ(core::Error::os(EACCES, "create /proc/nope").described(),
              "create /proc/nope: Permission denied (os error 13)");
    EXPECT_EQ(core::Error::text("no home folder").described(), "no home folder");
}

// Failed calls whose text is already the system's words, as the page reads
// them, are described without those words a second time.
TEST(ErrorDescribed, AReasonTheMessageAlreadyEndsWithIsNotRepeated) {
    struct Case {
        core::Error error;
        std::string described;
    };
    const Case cases[] = {
        {core::Error::os(EISDIR, core::os_reason(EISDIR)), "Is a directory (os error 21)"},
        {core::Error::os(EBADF, "cannot map the shared memory: Bad file descriptor"),
         "cannot map the shared memory: Bad file descriptor"},
        {core::Error::os(ENOENT, "파일을 찾을 수 없습니다"),
         "파일을 찾을 수 없습니다: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.described(), c.described) << c.error.message;
}

TEST(ErrorDescribed, ACauseChainReadsOutermostFirstAndSkipsEmptyLinks) {
    using Kind = core::Error::Kind;
    core::Error chain =
        core::Error::wrap(Kind::request, "tools/list failed",
                          core::Error::wrap(Kind::network, "", core::Error::os(ENOENT, "open /x")));
    EXPECT_EQ(chain.described(),
              "tools/list failed: open /x: No such file or directory (os error 2)");
    EXPECT_TRUE(chain.holds(Kind::network));
    EXPECT_TRUE(chain.holds(Kind::os));
    EXPECT_FALSE(chain.holds(Kind::reply));
}

}  // namespace
