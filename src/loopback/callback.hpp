// The browser hand-off of browser sign-ins: the system browser opens the
// provider's page (`open_url`), the provider redirects the browser to a small
// listener on 127.0.0.1 (`wait_for_callback`), and the program answers that
// redirect with a result page once its own sign-in is done
// (`finish_callback`).
//
// The listener is deliberately tiny: one read of at most 4 KiB per
// connection, within 5 seconds of the accept; only the request target's
// query is looked at. A connection without the expected state gets a fixed
// 64-byte 404 and is closed; the matching connection is handed back
// unanswered. The state is the whole defence against forged redirects from
// other local programs, so it is compared byte for byte.
//
// Failures are `core::Error`s whose status hint is what a sign-in command
// answers for them (499 for a stop, 401 for an error redirect, 400 for a
// refused address); each sign-in converts them where it answers.
//
// Threads: everything here blocks (sockets, the system opener); call from a
// command task, never from the main thread. Every wait ends when the stop
// token is requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"
#include "platform/opener.hpp"

namespace loopback {

// What a refused connection is told, written as is.
inline constexpr std::string_view kRefusal =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::size_t kCallbackReadBytes = 4096;
inline constexpr std::chrono::seconds kCallbackReadLimit{5};
inline constexpr std::chrono::seconds kCallbackWriteLimit{5};
inline constexpr std::string_view kCallbackBase = "http://127.0.0.1";

// An owned socket descriptor, closed when dropped.
using Socket = core::UniqueFd;

// A listening TCP socket on 127.0.0.1 only (never another interface: the
// redirect carries an authorization code), SO_REUSEADDR, close-on-exec.
class Listener {
  public:
    // Port 0 lets the system choose.
    static core::Result<Listener> bind(std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    int fd() const { return socket_.get(); }

  private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// The redirect that carried the expected state, and its still unanswered
// connection.
struct Callback {
    // "http://127.0.0.1" followed by the request target, parsed.
    core::Url address;
    Socket connection;
};

// The value of the first form pair of `address`'s query whose key is `key`.
std::optional<std::string> query_value(const core::Url& address, std::string_view key);

// The request target of a request's first bytes: the second word, words
// being separated by runs of Unicode white space; "/" when there is none.
std::string request_target(std::string_view text);

// The HTML page the browser shows after a loopback sign-in.
std::string callback_page(bool success);
// The complete HTTP answer carrying that page.
std::string callback_response(bool success);

// Accepts connections on `listener` (borrowed; it stays open) until one
// carries `expected_state`. Answers that connection with its address when
// the redirect has a "code" (also an empty one). A redirect with the state
// and an "error" but no code gets the failure page and ends the wait with
// 401 (kind `refused`) and the error word. The system's words (no status
// hint: 500) when the listener cannot accept; 499 "canceled" (kind
// `cancelled`) when `stop` is requested (a connection being read is closed
// without an answer).
core::Result<Callback> wait_for_callback(const Listener& listener, std::string_view expected_state,
                                         std::stop_token stop);

// Answers `connection` with the result page within 5 seconds and closes it.
// A browser that went away or reads too slowly only cuts the answer short.
void finish_callback(Socket connection, bool success);

// A browser that came back through the redirect and waits for its result
// page while the caller finishes its sign-in. It gets the page once: the one
// finish() names, or the failure page when `limit` passes first (counted from
// when it was made) or when it is dropped unanswered, so an attempt that
// ends in any failure, or is aborted, never leaves the browser saying it
// worked. Thread-safe; the timer is a thread of its own that a finished page
// stops.
class PendingPage {
  public:
    PendingPage() = default;
    PendingPage(Socket connection, std::chrono::steady_clock::duration limit);
    PendingPage(PendingPage&&) noexcept = default;
    // Answers this one's browser with the failure page first.
    PendingPage& operator=(PendingPage&& other) noexcept;
    ~PendingPage();

    // Answers the browser (finish_callback) unless the time already passed or
    // it was answered before.
    void finish(bool success);

  private:
    struct State {
        std::mutex mutex;
        std::optional<Socket> connection;
    };
    static void answer(State& state, bool success);

    std::shared_ptr<State> state_;
    std::jthread timer_;
};

// Opens an http or https address in the system browser (through links::open,
// on `blocking`); 400 with the link opener's text when it is refused or the
// opener fails, 499 "canceled" when stopped meanwhile.
core::Status open_url(std::string_view address, platform::Opener& opener, core::TaskPool& blocking,
                      std::stop_token stop);

}  // namespace loopback
