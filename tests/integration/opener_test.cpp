// The desktop's opener, for real: GIO's launch with a private set of desktop
// entries whose handler only writes down the arguments it was started with.
// Proves that an address reaches the application as one argument, exactly
// as checked, and that failures come back as text.
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "links/links.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Points the XDG folders at `dir` for the life of the object. GIO reads them
// once per process, so each test runs in a process of its own (as ctest runs
// them).
class PrivateDesktop {
  public:
    explicit PrivateDesktop(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        write_file(dir / "record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                          (dir / "args.part").string() + "'; done\nmv '" +
                                          (dir / "args.part").string() + "' '" +
                                          (dir / "args").string() + "'\n");
        fs::permissions(dir / "record.sh", fs::perms::owner_all);
        write_file(dir / "data" / "applications" / "record.desktop",
                   "[Desktop Entry]\nType=Application\nName=Record\nNoDisplay=true\nExec=" +
                       (dir / "record.sh").string() +
                       " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;"
                       "application/pdf;text/plain;application/octet-stream;\n");
        write_file(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=record.desktop\n"
                   "x-scheme-handler/mailto=record.desktop\napplication/pdf=record.desktop\n"
                   "text/plain=record.desktop\napplication/octet-stream=record.desktop\n");
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);
    }
    ~PrivateDesktop() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // The arguments the handler was started with, one per line, once it
    // has run (the opener returns before the application it starts ends).
    std::optional<std::string> arguments() const {
        const fs::path args = dir_ / "args";
        for (int i = 0; i < 600 && !fs::exists(args); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(args)) return std::nullopt;
        std::string text = read_file(args);
        fs::remove(args);
        return text;
    }

  private:
    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(SystemOpener, AddressesArriveAsOneArgument) {
    TempDir dir;
    PrivateDesktop desktop(dir.path());
    platform::SystemOpener opener;
    core::TaskPool blocking({.name = "blocking", .max_threads = 2});
    auto allowed = std::span<const std::string_view>(links::kHyperlinkSchemes);

    ASSERT_TRUE(links::open("HTTPS://Example.com/a b;$(touch pwned)`id`?q=\"x y\"&r='z'#f", allowed,
                            opener, blocking, {}));
    EXPECT_EQ(desktop.arguments(),
              "https://example.com/a%20b;$(touch%20pwned)%60id%60?q=%22x%20y%22&r=%27z%27#f\n");
    ASSERT_TRUE(links::open("mailto:a@b.c?subject=hi there", allowed, opener, blocking, {}));
    EXPECT_EQ(desktop.arguments(), "mailto:a@b.c?subject=hi%20there\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(SystemOpener, FilesAndFailures) {
    TempDir dir;
    PrivateDesktop desktop(dir.path());
    platform::SystemOpener opener;
    write_file(dir / "report 1.pdf", "%PDF-1.4\n");
    ASSERT_TRUE(opener.open_file(dir / "report 1.pdf", {}));
    auto args = desktop.arguments();
    ASSERT_TRUE(args);
    // The handler takes URLs (%u), so the desktop hands it the file's URL or
    // its path; either way it is the one file and one argument.
    EXPECT_TRUE(*args == (dir / "report 1.pdf").string() + "\n" ||
                *args == "file://" + dir.path().string() + "/report%201.pdf\n")
        << *args;

    auto missing = opener.open_file(dir / "missing.pdf", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto unhandled = opener.open_url("ftp://example.com/x", {});
    ASSERT_FALSE(unhandled);
    EXPECT_TRUE(unhandled.error().message.starts_with("기본 프로그램으로 열지 못했습니다: "))
        << unhandled.error().message;
}
