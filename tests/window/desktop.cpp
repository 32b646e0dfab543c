/*
 * Starts the helper processes a window test needs, an X server and a session bus, and inspects the
 * windows on that display through Xlib. Child owns one process and kills and reaps it when
 * destroyed. XServer and SessionBus each start a Child with a pipe on its descriptor 9, close
 * their own write end and block until one line arrives there: the display number or the bus
 * address. XClient connects to a display by name, looks windows up by title and then reads or
 * changes them by id; its screenshot() fills a Screenshot, which is examined without the server.
 */
#include "window/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/gobject.hpp"

namespace window_testing {
namespace {

using namespace std::chrono_literals;

// Reads one line from `fd` (a pipe the child writes to), waiting at most
// `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A remainder under one millisecond truncates to 0 and counts as expired, so poll never
        // gets a negative timeout, which would wait forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no line from the child in time");
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // One byte at a time, so nothing after the newline is taken from the pipe.
        ssize_t n = read(fd, &c, 1);
        // End of file means the child has exited or closed its end; the error carries the part of
        // the line read so far.
        if (n <= 0) throw std::runtime_error("the child closed its pipe: " + line);
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& cwd, const std::filesystem::path& log, int keep_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!log.empty()) {
        // Appending keeps what an earlier child wrote to the same log. Standard error then shares
        // this descriptor, so both streams land in one file in the order written.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The child finds the pipe at the fixed number 9, which its arguments can name. The copy made
    // by dup2 stays open across exec although the pipe itself is close-on-exec.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 9);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn wants arrays of mutable pointers ending in null. These copies own the characters
    // and have to outlive the call. The child gets only the variables in `env`, nothing of the
    // test's own environment.
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    int rc = posix_spawnp(&pid_, av[0], &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    // The error number is the return value here; errno is not used.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// The source is left with pid -1, so its destructor does not kill the process that now belongs to
// this object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped first; otherwise nothing would own it any
        // more.
        end();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() {
    end();
}

void Child::end() {
    // Once a status is recorded the process has been reaped and its pid may belong to another
    // process, so it must not be signalled again.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int s;
        // SIGKILL cannot be caught, so this wait is short, and it leaves no zombie. The recorded
        // status is 128 + 9 = 137.
        waitpid(pid_, &s, 0);
        status_ = 128 + SIGKILL;
    }
}

bool Child::running() {
    // A zero timeout polls once. If the process has ended, this also reaps it and stores its
    // status for later calls.
    return pid_ > 0 && !wait(0ms).has_value();
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int s = 0;
        pid_t r = waitpid(pid_, &s, WNOHANG);
        if (r == pid_) {
            // An exit code is returned as it is, and death by a signal as 128 plus its number, as
            // a shell does: exit(3) gives 3, SIGTERM gives 143.
            status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void Child::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock is looked at, so it runs at least once even with a
    // zero timeout. A slow condition can overrun the timeout, as it is never interrupted.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

XServer::XServer(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // With -displayfd the server picks a free display number itself and writes it once it is
    // ready, so tests running side by side do not collide. -noreset keeps its state when the last
    // client disconnects.
    server_ =
        Child({"Xvfb", "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
              env, {}, {}, fds[1]);
    // With the parent's write end closed, a server that dies early shows up as end of file in
    // read_line instead of using up the 20 seconds.
    close(fds[1]);
    display_ = ":" + read_line(fds[0], 20s);
    close(fds[0]);
}

XServer::~XServer() = default;

SessionBus::~SessionBus() {
    std::error_code ignored;
    // The error_code form does not throw when the file cannot be removed, which matters in a
    // destructor.
    std::filesystem::remove(config_, ignored);
}

SessionBus::SessionBus() {
    // A bus with no services to start: nothing (the accessibility bus, say)
    // is launched behind the test's back, and a lookup of an absent service
    // fails at once instead of waiting for a launcher.
    config_ = std::filesystem::temp_directory_path() /
              ("sorrel-bus-" + std::to_string(getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".conf");
    {
        // The inner block closes the stream, so the whole file is on disk before the daemon reads
        // it.
        std::ofstream conf(config_);
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // --nofork keeps the bus in the very process Child holds, so ending the Child ends the bus.
    daemon_ = Child({"dbus-daemon", "--config-file=" + config_.string(), "--nofork", "--nopidfile",
                     "--print-address=9"},
                    {"PATH=/usr/bin:/bin"}, {}, {}, fds[1]);
    close(fds[1]);
    address_ = read_line(fds[0], 20s);
    close(fds[0]);
}

Rgb Screenshot::at(int x, int y) const {
    // Rows are packed, three bytes a pixel: at width 100, the pixel (5, 2) starts at (2 * 100 + 5)
    // * 3 = 615. The coordinates are not checked and must lie inside the picture.
    std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

int Screenshot::count(const Geometry& area, Rgb colour, int tolerance) const {
    int n = 0;
    // The area is clipped to the picture, as at() needs; one wholly outside counts 0. The
    // tolerance holds for each channel and is inclusive: 200 with tolerance 2 accepts 198 to 202.
    for (int y = std::max(0, area.y); y < std::min(height_, area.y + area.height); ++y)
        for (int x = std::max(0, area.x); x < std::min(width_, area.x + area.width); ++x) {
            Rgb p = at(x, y);
            if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
                std::abs(p.b - colour.b) <= tolerance)
                ++n;
        }
    return n;
}

bool Screenshot::save_png(const std::filesystem::path& path) const {
    // The pixbuf borrows rgb_ without copying or freeing it, so it must not outlive this call.
    auto pixbuf = core::glib::Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        rgb_.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_, height_, width_ * 3, nullptr, nullptr));
    std::filesystem::create_directories(path.parent_path());
    return gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr);
}

#define DPY static_cast<::Display*>(display_)

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // Throwing here means the destructor does not run, so XCloseDisplay never sees a null display.
    if (!display_) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() {
    XCloseDisplay(DPY);
}

namespace {

std::string window_title(::Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so up to 4096 bytes are read. A missing property, or one of
    // another type, gives an empty title.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

bool is_viewable(::Display* d, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Every window titled `title` down to `depth` levels below `w`.
void search(::Display* d, Window w, const std::string& title, int depth,
            std::vector<Window>& found) {
    // The window itself is tested before the depth, so depth 0 still covers `w`, and parents come
    // before their children in `found`.
    if (window_title(d, w) == title) found.push_back(w);
    if (depth == 0) return;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) search(d, children[i], title, depth - 1, found);
    if (children) XFree(children);
}

}  // namespace

std::optional<unsigned long> XClient::find(const std::string& title) {
    XSync(DPY, False);
    std::vector<Window> found;
    search(DPY, DefaultRootWindow(DPY), title, 3, found);
    // The program's client leader carries the application's name too; it is
    // never mapped, so a viewable window wins.
    for (Window w : found)
        if (is_viewable(DPY, w)) return w;
    // An unmapped match is still returned, so a caller that needs the window on screen must also
    // ask viewable().
    if (found.empty()) return std::nullopt;
    return found.back();
}

bool XClient::viewable(unsigned long window) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(DPY, window, &a)) return false;
    return a.map_state == IsViewable;
}

Geometry XClient::geometry(unsigned long window) {
    XSync(DPY, False);
    XWindowAttributes a;
    XGetWindowAttributes(DPY, window, &a);
    int x = 0, y = 0;
    Window child;
    // The attributes give a position relative to the parent window; translating the window's own
    // origin gives it relative to the root.
    XTranslateCoordinates(DPY, window, DefaultRootWindow(DPY), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

std::optional<std::pair<int, int>> XClient::min_size(unsigned long window) {
    XSizeHints hints;
    long supplied = 0;
    if (!XGetWMNormalHints(DPY, window, &hints, &supplied)) return std::nullopt;
    // The hints can exist without a minimum size, and then the min fields mean nothing.
    if (!(hints.flags & PMinSize)) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
}

std::vector<unsigned long> XClient::icon(unsigned long window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(DPY, window, XInternAtom(DPY, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit items as longs.
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
    }
    // Freed outside the check, because data can also come back with a format that was not
    // accepted.
    if (data) XFree(data);
    return out;
}

std::pair<std::string, std::string> XClient::wm_class(unsigned long window) {
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(DPY, window, &hint)) {
        // The names are copied into strings before Xlib's own buffers are freed; a missing name
        // becomes an empty string.
        out = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return out;
}

void XClient::request_close(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(DPY, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(DPY, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // This asks the program to close the window, so its own close handling runs, unlike a signal
    // to the process. With an empty event mask the event goes to the client that created the
    // window.
    XSendEvent(DPY, window, False, NoEventMask, &event);
    XFlush(DPY);
}

void XClient::focus(unsigned long window) {
    // Window 0 takes the focus away from every window. Any other window must be viewable, or the
    // server answers with an error.
    XSetInputFocus(DPY, window ? window : None, RevertToNone, CurrentTime);
    XFlush(DPY);
}

void XClient::move_resize(unsigned long window, const Geometry& to) {
    // The position is relative to the parent, while geometry() reports root coordinates.
    XMoveResizeWindow(DPY, window, to.x, to.y, static_cast<unsigned>(to.width),
                      static_cast<unsigned>(to.height));
    XFlush(DPY);
}

Screenshot XClient::screenshot() {
    Window root = DefaultRootWindow(DPY);
    XWindowAttributes a;
    XGetWindowAttributes(DPY, root, &a);
    XImage* image = XGetImage(DPY, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    Screenshot shot;
    shot.width_ = a.width;
    shot.height_ = a.height;
    shot.rgb_.resize(static_cast<std::size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
            // The shifts fit a 24-bit screen with red in the top byte, the depth XServer asks for:
            // 0x336699 gives 0x33, 0x66, 0x99.
            shot.rgb_[i] = static_cast<std::uint8_t>((p & image->red_mask) >> 16);
            shot.rgb_[i + 1] = static_cast<std::uint8_t>((p & image->green_mask) >> 8);
            shot.rgb_[i + 2] = static_cast<std::uint8_t>(p & image->blue_mask);
        }
    XDestroyImage(image);
    return shot;
}

}  // namespace window_testing
