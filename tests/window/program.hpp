// The window program (build/bin/sorrel) started on a test desktop, with the
// test-control seam connected, so a test can read and drive its page.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "window/desktop.hpp"

namespace window_testing {

// What every program of one test shares: the desktop and the user's folders.
struct Session {
    XServer x;
    SessionBus bus;
    std::filesystem::path home;  // HOME; the XDG folders lie inside it

    Session(const std::filesystem::path& home_dir, int width = 1920, int height = 1080);
    // The environment the program runs in.
    std::vector<std::string> environment() const;
    // The application data folder the program uses.
    std::filesystem::path data_dir() const;
};

class Program {
  public:
    struct Options {
        std::vector<std::string> args;  // after the program name
        std::filesystem::path cwd;
        bool control = true;            // connect the test-control seam
        std::filesystem::path program;  // the program to start; the build's when empty
        std::vector<std::string> env;   // added to the session's environment
    };

    Program(const Session& session, Options options);
    ~Program();

    // Runs `js` as the body of an async function in the page; its value.
    std::expected<core::Json, std::string> eval(const std::string& js);
    // The window as GTK sees it: visible, x, y, width, height, and the
    // start-up flags.
    core::Json window();
    // The menu bar as the program built it (app_menu::GtkBar::describe).
    core::Json menu();
    // Waits for the stand-in page to have reported ready.
    bool page_ready();

    Child& process() { return child_; }
    std::string log() const;

  private:
    std::expected<core::Json, std::string> request(core::Json message);

    std::filesystem::path dir_;
    std::filesystem::path log_;
    Child child_;
    int listener_ = -1;
    int connection_ = -1;
    std::string buffer_;
    int next_id_ = 1;
};

}  // namespace window_testing
