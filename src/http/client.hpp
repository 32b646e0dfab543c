// The program's one HTTP client, on libcurl. Every module that speaks HTTP
// (updates, crash reports, sign-in, object storage, AI providers) goes
// through `perform`.
//
// Blocking: call it from a task thread, never the main thread. A transfer
// ends early, with `Failure::cancelled`, as soon as its stop token is
// requested (the wait is woken at once, not at the next progress tick).
//
// Safety rules that hold for every request:
// - only https addresses; plain http and the test options below are honoured
//   only in test builds (a release build refuses a request that sets them),
//   except plain http to a loopback host where `allow_loopback_http` allows it;
// - redirects are not followed unless asked for, and then only to https;
// - curl's verbose output is off, and failure texts never carry the address,
//   so presigned addresses and tokens reach no log or message;
// - answer bodies are capped (`max_body`), and a body kept in memory is
//   reserved once (at `reserve`, else at the declared length when it fits).
// Every HTTP status is an answer, not a failure: the caller judges it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace http {

struct Header {
    std::string name;
    std::string value;
};

// Hands the next part of a streamed request body: fills `into` and answers
// how many bytes it wrote (0 only at the end). Answering std::nullopt aborts
// the transfer (`Failure::aborted`).
using BodySource = std::function<std::optional<std::size_t>(std::span<std::uint8_t> into)>;
// Takes one received piece of the answer body; false aborts the transfer
// (`Failure::aborted`) without waiting for more of it. A sink that stops at
// the body's last piece leaves the connection open for reuse.
using BodySink = std::function<bool(std::span<const std::uint8_t> piece)>;
struct Response;
// Told once the final answer's head has arrived (an interim 1xx or a followed
// redirect is not it), before any of its body: `head` holds its status,
// headers and declared length, no body yet. False aborts the transfer
// (`Failure::aborted`) without reading the body.
using OnHead = std::function<bool(const Response& head)>;
// Told of every received piece: its length and the declared total, if any.
using OnPiece = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

struct Request {
    std::string method = "GET";  // "GET", "POST", "PUT" or "DELETE"
    std::string url;
    // Sent as given. A header with an empty value removes one curl would add
    // ({"Expect", ""} turns off "Expect: 100-continue").
    std::vector<Header> headers;
    // The body: bytes in memory, or a source of `body_size` bytes.
    std::span<const std::uint8_t> body;
    BodySource body_source;
    std::uint64_t body_size = 0;
};

// A pool of open connections that requests naming it share, so a client
// that talks to one server again and again reuses its connection instead of
// opening a new one per request. Thread-safe; requests on several threads may
// share one. A transfer runs on a connection only it holds: a connection goes
// back to the pool when its transfer ended normally, and one left unused for
// the idle limit is closed then, by the pool's own timer, so no server and
// no socket waits on a connection nobody will use. A cancelled or failed
// transfer's connection is closed, so no half-read answer is ever reused.
//
// The timer is one thread per pool, started with the first connection given
// back. It sleeps until the oldest idle connection's limit and, while none
// is idle, without any time limit, so an idle program is woken only to
// close a connection.
class Connections {
  public:
    explicit Connections(std::chrono::milliseconds idle_limit = std::chrono::seconds(118));
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    std::chrono::milliseconds idle_limit() const { return idle_limit_; }

  private:
    struct Idle {
        void* multi;  // the transfer engine that keeps the open connection
        std::string origin;
        std::chrono::steady_clock::time_point since;
    };
    // Takes an idle engine last used for `origin`, if one is within the
    // limit (nullptr: none).
    void* take(const std::string& origin);
    void give_back(void* multi, std::string origin);
    // Moves the engines idle for the limit, and the oldest beyond the
    // pool's size, into `closing`. Under the lock.
    void expire(std::vector<void*>& closing);
    // The timer's loop: closes each connection when its limit comes.
    void close_expired(std::stop_token stop);
    // The engine whose limit comes first (nullptr: none). Under the lock;
    // when it changes, the timer is told, so it never wakes for an engine
    // that is no longer idle.
    const void* first_engine() const;

    const std::chrono::milliseconds idle_limit_;
    std::mutex mutex_;
    std::condition_variable_any first_idle_;  // the timer waits for one
    std::vector<Idle> idle_;                  // the most recently returned last
    std::jthread timer_;                      // started with the first idle one
    friend struct ConnectionsAccess;
};

struct Options {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // The whole transfer, body included; zero means none.
    std::chrono::milliseconds total_timeout{0};
    // Fails a transfer once no byte has moved either way for this long,
    // counted from the last one (a stalled peer, or no new piece of the
    // body); zero means none.
    std::chrono::seconds stall_timeout{30};
    bool follow_redirects = false;
    // The answer body may not be larger; the transfer stops at the first
    // piece that would pass it (`Failure::too_large`).
    std::uint64_t max_body = 1 << 20;
    // Bytes to reserve for a body kept in memory (zero: the declared length
    // when it is within `max_body`).
    std::uint64_t reserve = 0;
    // Where the body goes instead of `Response::body`.
    BodySink on_body;
    OnHead on_head;
    OnPiece on_piece;
    // TCP keep-alive probes on an idle connection this often (zero: off).
    std::chrono::seconds keep_alive{0};
    // Open connections to keep and reuse; none: each request has its own.
    std::shared_ptr<Connections> connections;

    // Allows plain http to this computer ("localhost", "127.0.0.1" or
    // "[::1]"), for servers the user runs there; honoured in every build.
    bool allow_loopback_http = false;
    // Test builds only: allow http, trust this CA file instead of the
    // system's, and send hosts elsewhere ("host:port:connect-host:port", as
    // curl's connect-to).
    bool allow_http = false;
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> connect_to;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final answer, names as sent
    core::Bytes body;             // empty when Options::on_body took it
    std::optional<std::uint64_t> declared_length;

    // The first header of that name (case-insensitive).
    const std::string* header(std::string_view name) const;
};

// A failed transfer, as the program's one internal error. Its kind is one
// of refused (the request itself is not allowed: scheme, test options),
// cancelled (the stop token was requested), too_large (the body passed
// max_body), aborted (the body source or sink said stop), timed_out
// (connect, total or stall limit), network (name resolution, connection,
// TLS, protocol) or other (the HTTP library did not load, lacks a call or
// did not start: a fault of this computer, not of the peer); its message is
// English and never holds the address.
using Failure = core::Error;

template <class T>
using Result = core::Result<T>;

// Whether this build honours the test options (and plain http).
bool test_options_allowed();

// The standard reason phrase of an HTTP status ("Not Found"); empty for a
// code without one.
std::string_view reason_phrase(long status);

Result<Response> perform(const Request& request, const Options& options, std::stop_token stop);

}  // namespace http
