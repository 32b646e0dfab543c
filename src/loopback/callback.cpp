/*
 * Takes a sign-in redirect off a loopback TCP socket and answers it with an HTML page.
 * Listener::bind makes the socket, wait_for_callback accepts connections one after another until
 * one carries the expected state, and the accepted Socket then moves by value to whoever must
 * answer it: the caller, a PendingPage or finish_callback. The sockets are non-blocking, so
 * waiting happens in wait_for, which polls a socket together with a stop wake. PendingPage shares
 * its connection with a timer thread, and whichever takes it out first under the mutex sends the
 * page.
 */
#include "loopback/callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/encoding.hpp"
#include "core/stop.hpp"
#include "links/links.hpp"
#include "loopback/callback_logo.hpp"

namespace loopback {

namespace {

using Clock = std::chrono::steady_clock;

using core::StopWake;

// `yes` also covers an error or hang-up on the descriptor; the send, recv or accept that follows
// reports it.
enum class Ready { yes, timed_out, stopped, failed };

// Waits until `fd` is ready for `events`, the deadline passes or the wake
// fires. EINTR restarts the wait with the time that is left.
Ready wait_for(int fd, short events, std::optional<Clock::time_point> deadline,
               const StopWake& wake) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Rounded up, since 0.4 ms cut to 0 would make poll return at once and spin until the
            // deadline; as 1 ms it sleeps.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Ready::timed_out;
            timeout = static_cast<int>(left.count());
        }
        std::array<pollfd, 2> fds{{{fd, events, 0}, {wake.fd(), POLLIN, 0}}};
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::failed;
        }
        // The wake is looked at before the socket, so a stop wins when both are ready.
        if (fds[1].revents != 0) return Ready::stopped;
        if (n == 0) continue;  // the deadline check above ends the loop
        return Ready::yes;     // errors and hang-ups show in the next call
    }
}

// Writes all of `bytes` before `deadline`; false when it could not. The
// socket is non-blocking, so a peer that stops reading cannot hold us.
bool write_all(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline,
               const StopWake& wake) {
    // send may take only a part: if 3000 of 8000 bytes go out, the view shrinks to the last 5000
    // and the loop goes on. The deadline stays the same throughout, so it limits the whole answer,
    // not each piece.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it, SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd, POLLOUT, deadline, wake) != Ready::yes) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Owns the connection, so returning closes it whether or not all bytes went out.
void answer_and_close(Socket connection, std::string_view bytes,
                      std::optional<Clock::time_point> deadline) {
    // A default token can never be stopped, so only the deadline or a socket error ends this write
    // early.
    StopWake wake{std::stop_token{}};
    (void)write_all(connection.get(), bytes, deadline, wake);
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, as an empty one is found at every position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// One document for both outcomes; the placeholders are filled in order.
constexpr std::string_view kPageTemplate = R"html(<!doctype html>
<html lang="ko">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta name="referrer" content="no-referrer">
<title>__TITLE__ · 벨록 에디터</title>
<script>history.replaceState(null, "", location.pathname);</script>
<style>
:root {
  color-scheme: light dark;
  font-family: -apple-system, BlinkMacSystemFont, "Apple SD Gothic Neo", "Segoe UI Variable Text", "Malgun Gothic", sans-serif;
  color: #1d1d1f;
  background: #f6f6f6;
  --muted: #636366;
  --surface: #fff;
  --edge: #d8d8dc;
  --success: #0064e1;
  --error: #d70015;
}
@media (prefers-color-scheme: dark) {
  :root {
    color: #f5f5f7;
    background: #202020;
    --muted: #c4c4c8;
    --surface: #2a2a2a;
    --edge: #484848;
    --success: #409cff;
    --error: #ff6961;
  }
}
* { box-sizing: border-box; }
body { margin: 0; min-height: 100svh; display: grid; place-items: center; padding: 32px 16px; }
main { width: min(100%, 416px); padding: 40px 24px 36px; text-align: center; background: var(--surface); border: 1px solid var(--edge); border-radius: 12px; box-shadow: 0 8px 28px #00000008; }
.logo { display: block; margin: 0 auto 12px; width: 88px; height: 88px; }
.brand { margin: 0; font-size: 17px; font-weight: 600; line-height: 1.5; }
.result { display: block; width: 52px; height: 52px; margin: 32px auto 18px; fill: currentColor; }
.success { color: var(--success); }
.error { color: var(--error); }
body[data-state="success"] .error, body[data-state="error"] .success { display: none; }
h1 { margin: 0; font-size: 22px; font-weight: 600; line-height: 1.5; overflow-wrap: anywhere; }
.message { margin: 12px 0 0; color: var(--muted); font-size: 15px; line-height: 1.6; }
.note { margin: 18px 0 0; color: var(--muted); font-size: 13px; line-height: 1.6; }
::selection { background: #0064e133; }
</style>
</head>
<body data-state="__STATE__">
<main aria-labelledby="result-title">
<img class="logo" src="data:image/png;base64,__LOGO__" alt="" width="88" height="88">
<p class="brand">벨록 에디터</p>
<svg class="result success" viewBox="0 0 24 24" aria-hidden="true"><path opacity="0.08" d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20z"/><path d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 1.5a8.5 8.5 0 1 1 0 17 8.5 8.5 0 0 1 0-17zm4.03 4.97a.75.75 0 0 0-1.06 0L10.5 12.94l-1.97-1.97a.75.75 0 1 0-1.06 1.06l2.5 2.5a.75.75 0 0 0 1.06 0l5-5a.75.75 0 0 0 0-1.06z"/></svg>
<svg class="result error" viewBox="0 0 24 24" aria-hidden="true"><path opacity="0.08" d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20z"/><path d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 1.5a8.5 8.5 0 1 1 0 17 8.5 8.5 0 0 1 0-17zM12 6.5a.75.75 0 0 0-.75.75v6a.75.75 0 0 0 1.5 0v-6A.75.75 0 0 0 12 6.5zm0 9a1 1 0 1 0 0 2 1 1 0 0 0 0-2z"/></svg>
<h1 id="result-title">__TITLE__</h1>
<p class="message">__MESSAGE__</p>
<p class="note">이 탭은 닫아도 됩니다.</p>
</main>
</body>
</html>
)html";

}  // namespace

core::Result<Listener> Listener::bind(std::uint16_t port) {
    // Non-blocking, so that accept4 returns EAGAIN when nobody is waiting and wait_for_callback
    // can sleep in a poll that a stop also ends.
    Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!socket) return core::fail_os(errno, "socket");
    int on = 1;
    // Has to come before bind; it lets a fixed port be bound again while old connections on it are
    // in TIME_WAIT.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return core::fail_os(errno, "setsockopt");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return core::fail_os(errno, std::string("bind: ") + std::strerror(errno));
    if (::listen(socket.get(), SOMAXCONN) != 0)
        return core::fail_os(errno, std::string("listen: ") + std::strerror(errno));
    // With port 0 the system picks the number during bind, so it is read back from the socket;
    // port() would otherwise answer 0.
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return core::fail_os(errno, "getsockname");
    Listener listener;
    listener.socket_ = std::move(socket);
    listener.port_ = ntohs(address.sin_port);
    return listener;
}

std::optional<std::string> query_value(const core::Url& address, std::string_view key) {
    if (!address.query) return std::nullopt;
    // The first match wins: "state=a&state=b" gives a. A key with an empty value gives an empty
    // string, not nullopt.
    for (auto& [k, v] : core::form_pairs(*address.query))
        if (k == key) return v;
    return std::nullopt;
}

std::string request_target(std::string_view text) {
    std::size_t i = 0;
    int word = 0;
    bool in_word = false;
    std::size_t start = 0;
    while (i < text.size()) {
        std::size_t at = i;
        core::CodePoint c = core::code_point_at(text, i);
        i += c.length;
        bool blank = core::is_white_space(c.value);
        if (!blank && !in_word) {
            in_word = true;
            ++word;
            start = at;
        } else if (blank && in_word) {
            in_word = false;
            // In "GET /cb?code=1 HTTP/1.1" the second word starts at byte 4 and the blank at byte
            // 14 ends it, giving the 10 bytes "/cb?code=1".
            if (word == 2) return std::string(text.substr(start, at - start));
        }
    }
    // The text can end inside the target, as when the request is cut at kCallbackReadBytes; the
    // part that arrived is used.
    if (in_word && word == 2) return std::string(text.substr(start));
    return "/";
}

std::string callback_page(bool success) {
    std::string page(kPageTemplate);
    // The title stands twice in the template, in the title element and in the heading, and both
    // are filled. The inserted texts are fixed words, so they need no HTML escaping.
    replace_all(page, "__TITLE__", success ? "로그인했습니다" : "로그인하지 못했습니다");
    replace_all(page, "__MESSAGE__",
                success ? "앱으로 돌아가 작업을 이어가세요." : "앱으로 돌아가 다시 시도해 주세요.");
    // The style sheet hides the other outcome's icon by this attribute, so the words must match
    // its data-state selectors.
    replace_all(page, "__STATE__", success ? "success" : "error");
    replace_all(page, "__LOGO__", core::base64_encode(logo_png()));
    return page;
}

std::string callback_response(bool success) {
    std::string page = callback_page(success);
    // Content-Length counts bytes, which size() gives for the UTF-8 page. The policy blocks
    // everything by default and must keep admitting what the page uses: its inline style, the
    // data: logo and the inline script that takes the query, and so the code, out of the address
    // bar.
    std::string out =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(page.size()) +
        "\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; img-src data:; style-src "
        "'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; frame-ancestors "
        "'none'; form-action 'none'\r\n"
        "Connection: close\r\n"
        "\r\n";
    out += page;
    return out;
}

void finish_callback(Socket connection, bool success) {
    // The timer starts before the first byte, and the page is built first.
    std::string response = callback_response(success);
    answer_and_close(std::move(connection), response, Clock::now() + kCallbackWriteLimit);
}

PendingPage::PendingPage(Socket connection, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>()) {
    state_->connection.emplace(std::move(connection));
    // The thread holds its own share of the state, not `this`, so the PendingPage can be moved
    // while it runs. When sleep_for answers true, the limit has passed and the browser gets the
    // failure page.
    timer_ = std::jthread([state = state_, limit](std::stop_token finished) {
        if (core::sleep_for(finished, limit)) answer(*state, false);
    });
}

PendingPage& PendingPage::operator=(PendingPage&& other) noexcept {
    if (this != &other) {
        // Must come first: once state_ is replaced, the old connection can no longer be answered
        // from here.
        finish(false);
        state_ = std::move(other.state_);
        // Assigning to a jthread stops and joins the thread it held, so this waits if the old
        // timer is just sending its page. `other` keeps a null state_, which makes its own finish
        // do nothing.
        timer_ = std::move(other.timer_);
    }
    return *this;
}

PendingPage::~PendingPage() {
    finish(false);
}

void PendingPage::finish(bool success) {
    if (!state_) return;
    // Wakes a sleeping timer. If its limit passed just before, both threads reach answer, and the
    // swap there lets one of them send.
    timer_.request_stop();
    answer(*state_, success);
}

void PendingPage::answer(State& state, bool success) {
    std::optional<Socket> connection;
    {
        std::lock_guard held(state.mutex);
        // Swapping with an empty optional hands the connection to one caller; a later one finds
        // nothing and sends nothing. The page is written after the lock is released, so a slow
        // browser does not hold the mutex.
        connection.swap(state.connection);
    }
    if (connection) finish_callback(std::move(*connection), success);
}

core::Result<Callback> wait_for_callback(const Listener& listener, std::string_view expected_state,
                                         std::stop_token stop) {
    StopWake wake{stop};
    for (;;) {
        if (stop.stop_requested()) return core::fail_canceled();
        // Accept is tried first and the poll entered only when nobody is queued.
        Socket connection{::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
        if (!connection) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                Ready ready = wait_for(listener.fd(), POLLIN, std::nullopt, wake);
                if (ready == Ready::stopped) return core::fail_canceled();
                if (ready == Ready::failed) return core::fail(std::strerror(errno));
                continue;
            }
            // A peer that gave up between its connect and our accept is not
            // the listener's failure.
            if (error == ECONNABORTED) continue;
            return core::fail(std::strerror(error));
        }

        // One read, within 5 seconds of the accept. A silent peer is closed
        // without an answer; a read error or an immediate close reads as
        // nothing at all.
        auto deadline = Clock::now() + kCallbackReadLimit;
        Ready ready = wait_for(connection.get(), POLLIN, deadline, wake);
        if (ready == Ready::stopped) return core::fail_canceled();
        if (ready == Ready::timed_out) continue;
        std::array<char, kCallbackReadBytes> buffer{};
        // With n at 0 or -1 the text is empty, request_target gives "/", no state is found, and
        // the peer gets the refusal below.
        ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
        std::string text = core::utf8_lossy(
            std::string_view(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0));

        auto address = core::parse_url(std::string(kCallbackBase) + request_target(text));
        std::optional<std::string> state;
        if (address) state = query_value(*address, "state");
        // A wrong or missing state does not end the wait: a stray request, say for a favicon, is
        // refused and the real redirect can still come.
        if (!state || *state != expected_state) {
            answer_and_close(std::move(connection), kRefusal, Clock::now() + kCallbackWriteLimit);
            continue;
        }
        // Asked before "error", so a redirect carrying both is handed back as a Callback.
        // `address` holds a value here, since a state was found in it.
        if (query_value(*address, "code"))
            return Callback{std::move(*address), std::move(connection)};
        // No Callback leaves this branch, so the browser is answered here, before the error goes
        // back to the caller.
        if (auto error = query_value(*address, "error")) {
            finish_callback(std::move(connection), false);
            auto refused = core::Error::make(core::Error::Kind::refused, std::move(*error));
            refused.status = 401;
            return std::unexpected(std::move(refused));
        }
        // The state matched but there is neither a code nor an error to report, so the wait goes
        // on.
        answer_and_close(std::move(connection), kRefusal, Clock::now() + kCallbackWriteLimit);
    }
}

core::Status open_url(std::string_view address, platform::Opener& opener, core::TaskPool& blocking,
                      std::stop_token stop) {
    auto opened = links::open(address, links::kBrowserSchemes, opener, blocking, stop);
    // A sign-in stopped while the browser was still being opened was
    // cancelled by its caller, not refused by the desktop.
    if (!opened && stop.stop_requested()) return core::fail_canceled();
    if (!opened) {
        // Whatever status links::open failed with is overwritten; the rest of its error is passed
        // on.
        opened.error().status = 400;
        return std::unexpected(std::move(opened.error()));
    }
    return {};
}

}  // namespace loopback
