// A desktop of its own for each window test: an Xvfb display, a private
// session bus, and an X client to look at windows the way a person would
// (where they are, whether they show, what is on the screen) and to act on
// them the way a window manager would (move, resize, close).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace window_testing {

// A child process; killed (and reaped) when the object goes.
class Child {
  public:
    Child() = default;
    // Starts `argv` with exactly `env`, in `cwd` (when not empty), its output
    // going to `log` (when not empty). `keep_fd` stays open in the child as
    // fd 9.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& cwd, const std::filesystem::path& log, int keep_fd = -1);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status (128 + signal for a signal), or nothing when it is
    // still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);

  private:
    void end();

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Waits until `condition` holds, checking every few milliseconds; false when
// `timeout` passes first. A deadline for a condition to come true, not a
// measurement.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// An Xvfb server on a free display number, one screen of the given size.
class XServer {
  public:
    explicit XServer(int width = 1920, int height = 1080);
    ~XServer();
    const std::string& display() const { return display_; }

  private:
    Child server_;
    std::string display_;
};

// A private D-Bus session bus, so one-instance hand-over has a bus that no
// other test shares.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    const std::string& address() const { return address_; }

  private:
    std::filesystem::path config_;
    Child daemon_;
    std::string address_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

class Screenshot {
  public:
    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const;
    // How many pixels inside `area` are within `tolerance` of `colour`.
    int count(const Geometry& area, Rgb colour, int tolerance = 8) const;
    bool save_png(const std::filesystem::path& path) const;

  private:
    friend class XClient;
    int width_ = 0, height_ = 0;
    std::vector<std::uint8_t> rgb_;
};

// An X client of the test's own.
class XClient {
  public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The top-level window titled `title`: a viewable one when there is one.
    std::optional<unsigned long> find(const std::string& title);
    bool viewable(unsigned long window);
    // Position on the screen and size of the window.
    Geometry geometry(unsigned long window);
    // The minimum size the window asks the window manager to keep.
    std::optional<std::pair<int, int>> min_size(unsigned long window);
    // The icon the window gives the window manager (_NET_WM_ICON): width,
    // height, then the ARGB pixels, for each size it offers.
    std::vector<unsigned long> icon(unsigned long window);
    // WM_CLASS: the instance name and the class.
    std::pair<std::string, std::string> wm_class(unsigned long window);
    // What a window manager sends when the user clicks the close button.
    void request_close(unsigned long window);
    void move_resize(unsigned long window, const Geometry& to);
    // Gives `window` the keyboard focus, or takes it from every window (0),
    // as a window manager does when the user picks another application.
    void focus(unsigned long window);
    Screenshot screenshot();

  private:
    void* display_;
};

}  // namespace window_testing
