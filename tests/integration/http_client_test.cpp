// The HTTP client against a loopback HTTPS server (cpp-httplib) trusted
// through the test CA option.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.hpp"
#include "http/client.hpp"
#include "integration/update_peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace std::chrono_literals;
using testing_support::TempDir;

// What the server saw of one request. The port tells connections apart: two requests with the same
// client port came over one connection, which is how the tests see reuse.
struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    int port = 0;  // the client's end of the connection
};

// A plain HTTP peer on loopback that sees its connections end: it answers
// each request with "ok", keeps the connection open for more, and notes
// when the client closed it. One connection at a time.
class ConnectionWatcher {
  public:
    using Clock = std::chrono::steady_clock;

    ConnectionWatcher() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Port 0 lets the system pick a free one, and getsockname writes the choice back into
        // `address`. The conditions run left to right, so each step happens only if those before
        // it worked.
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (!listener_ || ::bind(listener_.get(), raw, size) != 0 ||
            ::listen(listener_.get(), 8) != 0 || ::getsockname(listener_.get(), raw, &size) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
        // Started last, when the listener is ready and the port known; a client may connect as
        // soon as the constructor returns.
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    Clock::time_point last_answer() {
        std::lock_guard lock(mutex_);
        return last_answer_;
    }
    // When the client closed its connection; none when it did not within
    // `limit`.
    std::optional<Clock::time_point> closed_within(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so a close that has already happened returns at
        // once. When the limit runs out, `closed_` is still empty and is returned so.
        changed_.wait_for(lock, limit, [&] { return closed_.has_value(); });
        return closed_;
    }

  private:
    // One loop both accepts and answers, so no second thread touches the connection. What the test
    // reads (the counter and both times) changes only under the mutex.
    void serve(std::stop_token stop) {
        core::UniqueFd connection;
        std::string received;
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {connection.get(), POLLIN, 0}};
            // The second slot counts only while there is a connection. The 50 ms limit bounds how
            // long a stop request goes unnoticed while polling, and so how long the destructor's
            // join takes.
            if (::poll(fds, connection ? 2 : 1, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                // A new connection replaces the old one, which reset closes, and half a request
                // left from the old one is dropped. `continue` goes back to poll, as fds[1] still
                // speaks of the old descriptor.
                connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                received.clear();
                std::lock_guard lock(mutex_);
                ++accepted_;
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
            // 0 means that the client closed its end, a negative value that the read failed; both
            // count as closed.
            if (n <= 0) {
                connection.reset();
                std::lock_guard lock(mutex_);
                closed_ = Clock::now();
                changed_.notify_all();
                continue;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            // A GET without a body ends at the blank line. One read may bring several requests or
            // part of one: each full one is answered, the rest waits in `received` for more bytes.
            for (auto end = received.find("\r\n\r\n"); end != std::string::npos;
                 end = received.find("\r\n\r\n")) {
                received.erase(0, end + 4);
                {
                    // Noted before it is sent: the client's idle time starts later.
                    std::lock_guard lock(mutex_);
                    last_answer_ = Clock::now();
                }
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                // MSG_NOSIGNAL turns a write to a closed connection into an error here; SIGPIPE
                // would end the test process.
                if (::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(answer.size()))
                    break;
            }
        }
    }

    core::UniqueFd listener_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int accepted_ = 0;
    Clock::time_point last_answer_;
    std::optional<Clock::time_point> closed_;
    std::jthread thread_;  // last: stopped before the members it uses go
};

class HttpClient : public testing::Test {
  protected:
    void SetUp() override {
        // One certificate for the loopback address and a host name, so that
        // connect-to can route the name here.
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        // Self-signed, so the certificate is its own authority: trusted() gives the same file as
        // the CA.
        auto made = testing_support::run_process(
            "/usr/bin/openssl",
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:bucket.storage.test",
             "-keyout", key.string(), "-out", cert.string()},
            "");
        ASSERT_EQ(made.exit_status, 0) << made.err;
        auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        // High enough that the server does not end a reused connection by itself; the pool tests
        // must see only what the client does.
        server->set_keep_alive_max_count(1000);
        // Runs on the server's threads, hence the lock. It holds only `this`, and the handlers
        // below copy it, because they are called after SetUp has returned.
        auto record = [this](const httplib::Request& r) {
            std::lock_guard lock(mutex);
            seen.push_back({r.method, r.path, r.body, r.headers, r.remote_port});
        };
        auto echo = [record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.set_header("X-Seen-Length", std::to_string(r.body.size()));
            res.set_content(r.method + " " + r.body, "text/plain");
        };
        server->Get("/echo", echo);
        server->Post("/echo", echo);
        server->Put("/echo", echo);
        server->Get("/status/412", [](const httplib::Request&, httplib::Response& res) {
            res.status = 412;
            res.set_content("precondition", "text/plain");
        });
        server->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo", 302);
        });
        server->Get("/bytes/100", [record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.set_content(std::string(100, 'b'), "application/octet-stream");
        });
        // Sends a first piece, then nothing until the test lets go.
        server->Get("/stall", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            // The provider is called again and again with the count of bytes sent so far: 0 brings
            // the single byte, 1 the wait. That wait ends when `released` is set, or after 600 *
            // 50 ms = 30 s. Chunked, the answer declares no length, so the client cannot know that
            // nothing more comes.
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) return sink.write("x", 1);
                                                 for (int i = 0; i < 600 && !released; ++i)
                                                     std::this_thread::sleep_for(50ms);
                                                 sink.done();
                                                 return true;
                                             });
        });
        // A burst, then five seconds of silence, then the end.
        server->Get("/burst", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    if (offset == 0)
                        return sink.write(std::string(256 << 10, 'b').data(), 256 << 10);
                    for (int i = 0; i < 100 && !released; ++i) std::this_thread::sleep_for(50ms);
                    sink.done();
                    return true;
                });
        });
        // Eight bytes, one every 300 ms: slow, never silent for long.
        server->Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 // The offset is 8 after eight one-byte pieces; only
                                                 // the first goes out without a pause.
                                                 if (offset == 8 || released) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (offset > 0) std::this_thread::sleep_for(300ms);
                                                 return sink.write("t", 1);
                                             });
        });
        running = std::make_unique<update_peers::Running>(std::move(server));
    }
    void TearDown() override {
        // In this order: a handler still waiting in /stall would otherwise hold up the server's
        // shutdown for up to 30 seconds.
        released = true;
        running.reset();
    }

    std::string url(const std::string& path) const { return running->origin("https") + path; }
    http::Options trusted() const {
        http::Options o;
        o.ca_file = cert;
        return o;
    }
    std::vector<Seen> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }

    TempDir dir;
    std::filesystem::path cert, key;
    // Handlers use the mutex, `seen` and `released`, which are declared below and so destroyed
    // before it. TearDown therefore resets it by hand, while they still exist.
    std::unique_ptr<update_peers::Running> running;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<bool> released{false};
};

// The span points into the string and owns nothing, so it is good only while the string exists.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const core::Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST_F(HttpClient, MethodsCarryTheirBodiesAndHeaders) {
    const std::string payload = "hello, storage";
    std::size_t offset = 0;
    http::Request streamed{"PUT", url("/echo"), {{"if-none-match", "*"}, {"Expect", ""}}};
    streamed.body_size = payload.size();
    streamed.body_source = [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        // Small pieces, so the body takes several reads.
        std::size_t n = std::min<std::size_t>({into.size(), 4, payload.size() - offset});
        std::copy_n(payload.data() + offset, n, into.data());
        // The 14 characters go out as at most 4, 4, 4 and 2; a call after that would give 0.
        // `offset` is not set back, so this request can be sent only once.
        offset += n;
        return n;
    };
    struct Case {
        http::Request request;
        std::string answer;
    } cases[] = {
        {{"GET", url("/echo"), {{"Accept", "text/plain"}}}, "GET "},
        {{"POST",
          url("/echo"),
          {{"Content-Type", "application/x-www-form-urlencoded"}},
          bytes_of("a=1&b=2")},
         "POST a=1&b=2"},
        {{"POST", url("/echo")}, "POST "},
        {{"PUT", url("/echo"), {{"if-none-match", "*"}, {"Expect", ""}}, bytes_of(payload)},
         "PUT " + payload},
        {streamed, "PUT " + payload},
    };
    for (const auto& c : cases) {
        auto answer = http::perform(c.request, trusted(), {});
        ASSERT_TRUE(answer) << c.request.method << ": " << answer.error().message;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(text_of(answer->body), c.answer);
        // The server sent this name with capitals; it has to be found in lower case.
        ASSERT_NE(answer->header("x-seen-length"), nullptr);
        EXPECT_EQ(answer->declared_length, c.answer.size());
    }
    auto all = requests();
    ASSERT_EQ(all.size(), std::size(cases));
    EXPECT_EQ(all[0].headers.find("Accept")->second, "text/plain");
    EXPECT_EQ(all[1].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
    // The two PUTs, one with the body in memory and one streamed, must look alike to the server:
    // both declare 14 bytes, so the streamed one is not sent in chunks. The empty `Expect` in the
    // request means that no such header goes out at all.
    for (std::size_t i : {3u, 4u}) {
        EXPECT_EQ(all[i].headers.find("if-none-match")->second, "*");
        EXPECT_EQ(all[i].headers.count("Expect"), 0u);
        EXPECT_EQ(all[i].headers.find("Content-Length")->second, std::to_string(payload.size()));
    }
}

TEST_F(HttpClient, StatusesAreAnswersAndRedirectsAreNotFollowed) {
    auto refused = http::perform({"GET", url("/status/412")}, trusted(), {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 412);
    EXPECT_EQ(text_of(refused->body), "precondition");

    auto moved = http::perform({"GET", url("/moved")}, trusted(), {});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    // The handlers for /status/412 and /moved record nothing, so a followed redirect would show up
    // here as a request for /echo.
    EXPECT_TRUE(requests().empty());

    auto options = trusted();
    options.follow_redirects = true;
    auto followed = http::perform({"GET", url("/moved")}, options, {});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(text_of(followed->body), "GET ");
}

TEST_F(HttpClient, TheBodyIsCutOffAtThePieceThatPassesTheCap) {
    // The cap is inclusive: 100 bytes pass with a cap of 100 and fail with 99. The last row shows
    // that the buffer follows the declared length: its cap is 1 MiB, its capacity must still be
    // 100.
    struct Case {
        std::uint64_t max, reserve;
        bool fits;
    } cases[] = {{100, 0, true}, {99, 0, false}, {100, 100, true}, {1 << 20, 0, true}};
    for (const auto& c : cases) {
        auto options = trusted();
        options.max_body = c.max;
        options.reserve = c.reserve;
        auto answer = http::perform({"GET", url("/bytes/100")}, options, {});
        EXPECT_EQ(answer.has_value(), c.fits) << c.max;
        if (answer) {
            EXPECT_EQ(answer->body.size(), 100u);
            // One buffer, reserved once at the declared (or given) size.
            EXPECT_EQ(answer->body.capacity(), 100u);
        } else {
            EXPECT_EQ(answer.error().kind, http::Failure::Kind::too_large);
        }
    }
}

TEST_F(HttpClient, AStreamedBodyGoesToTheSinkWhichMayStopIt) {
    std::string got;
    auto options = trusted();
    options.on_body = [&](std::span<const std::uint8_t> piece) {
        got.append(piece.begin(), piece.end());
        return true;
    };
    auto answer = http::perform({"GET", url("/bytes/100")}, options, {});
    ASSERT_TRUE(answer);
    EXPECT_EQ(got, std::string(100, 'b'));
    EXPECT_TRUE(answer->body.empty());

    // Returning false ends the transfer, and the kind `aborted` sets it apart from a stop token's
    // `cancelled`.
    options.on_body = [](std::span<const std::uint8_t>) { return false; };
    auto stopped = http::perform({"GET", url("/bytes/100")}, options, {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, http::Failure::Kind::aborted);
}

TEST_F(HttpClient, AStoppedReceiverKeepsTheConnectionOnlyWhenTheBodyHasEnded) {
    // /bytes/100 arrives whole with its declared length, so the stop comes
    // at its last piece; /stall keeps its answer open after the first piece,
    // and the stop must not wait for the rest of it.
    struct Case {
        const char* path;
        bool kept;
    } cases[] = {{"/bytes/100", true}, {"/stall", false}};
    for (const auto& c : cases) {
        auto options = trusted();
        // A new pool for each case, so a connection left from the first cannot serve the second.
        options.connections = std::make_shared<http::Connections>();
        options.on_body = [](std::span<const std::uint8_t>) { return false; };
        auto stopped = http::perform({"GET", url(c.path)}, options, {});
        ASSERT_FALSE(stopped) << c.path;
        EXPECT_EQ(stopped.error().kind, http::Failure::Kind::aborted) << c.path;

        options.on_body = nullptr;
        auto next = http::perform({"GET", url("/echo")}, options, {});
        ASSERT_TRUE(next) << c.path << ": " << next.error().message;
        EXPECT_EQ(text_of(next->body), "GET ");
        auto all = requests();
        ASSERT_GE(all.size(), 2u);
        // The last two records are the stopped request and the /echo after it; equal ports mean
        // that the second reused the connection.
        EXPECT_EQ(all[all.size() - 2].port == all.back().port, c.kept) << c.path;
    }
}

TEST_F(HttpClient, AStopRequestEndsAStalledTransfer) {
    std::stop_source stop;
    auto options = trusted();
    std::promise<void> first_piece;
    // set_value may run only once per promise, which fits /stall: one byte arrives and then
    // nothing until the transfer is over.
    options.on_piece = [&](std::uint64_t, std::optional<std::uint64_t>) {
        first_piece.set_value();
    };
    auto transfer = std::async(std::launch::async, [&] {
        return http::perform({"GET", url("/stall")}, options, stop.get_token());
    });
    // The stop comes only after a piece has arrived, so it meets a transfer under way and not one
    // that has yet to start.
    first_piece.get_future().wait();
    stop.request_stop();
    auto answer = transfer.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::Failure::Kind::cancelled);
}

TEST_F(HttpClient, AStalledPeerTimesOut) {
    auto options = trusted();
    options.stall_timeout = 1s;
    auto answer = http::perform({"GET", url("/stall")}, options, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::Failure::Kind::timed_out);
}

// The limit runs from the last byte: a burst does not buy the silence after
// it a grace of averaged speed, and a slow peer that keeps sending is kept.
TEST_F(HttpClient, TheStallLimitCountsFromTheLastByte) {
    auto options = trusted();
    options.stall_timeout = 2s;
    // Room for the 256 KiB burst, so the failure below cannot come from the cap.
    options.max_body = 1 << 20;
    auto burst = http::perform({"GET", url("/burst")}, options, {});
    ASSERT_FALSE(burst) << "a five-second silence passed a two-second limit";
    EXPECT_EQ(burst.error().kind, http::Failure::Kind::timed_out);
    // Seven pauses of 300 ms make 2.1 s in all, more than the limit, but each pause is short; a
    // limit on the whole transfer would fail here.
    auto trickle = http::perform({"GET", url("/trickle")}, options, {});
    ASSERT_TRUE(trickle) << trickle.error().message;
    EXPECT_EQ(text_of(trickle->body), "tttttttt");
}

TEST_F(HttpClient, OnlyHttpsUnlessAllowedAndConnectToRoutesAHost) {
    auto plain = std::make_unique<httplib::Server>();
    plain->Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    update_peers::Running server(std::move(plain));
    const std::string address = server.origin("http") + "/x";
    // With default options plain http is turned down as `refused`, and the message must not give
    // away the address.
    auto refused = http::perform({"GET", address}, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::Failure::Kind::refused);
    EXPECT_EQ(refused.error().message.find("127.0.0.1"), std::string::npos);

    http::Options allowed;
    allowed.allow_http = true;
    auto answer = http::perform({"GET", address}, allowed, {});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(text_of(answer->body), "plain");

    auto routed = trusted();
    // Host and port from the URL, then where to connect instead. 443 is the default port of the
    // https URL, and `.test` names are reserved and found in no public DNS. The certificate lists
    // this name beside the address, so it can be checked against the name.
    routed.connect_to = {"bucket.storage.test:443:127.0.0.1:" + std::to_string(running->port())};
    auto via_name =
        http::perform({"GET", "https://bucket.storage.test/echo?X-Sig=s3cr3t"}, routed, {});
    ASSERT_TRUE(via_name) << via_name.error().message;
    EXPECT_EQ(text_of(via_name->body), "GET ");

    // An unknown CA is refused, and the failure text never holds the query.
    auto untrusted = http::perform({"GET", url("/echo?X-Sig=s3cr3t")}, {}, {});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, http::Failure::Kind::network);
    EXPECT_EQ(untrusted.error().message.find("s3cr3t"), std::string::npos);
}

TEST_F(HttpClient, APoolReusesIdleConnectionsUntilTheirLimit) {
    auto pool = std::make_shared<http::Connections>(1s);
    auto options = trusted();
    options.connections = pool;
    // Gives the client port of the newest recorded request, by which the test tells connections
    // apart.
    auto get = [&](const std::string& path) {
        auto answer = http::perform({"GET", url(path)}, options, {});
        EXPECT_TRUE(answer) << answer.error().message;
        return requests().back().port;
    };
    const int first = get("/echo");
    EXPECT_EQ(get("/echo"), first);
    // An answer with an error status ended normally: its connection stays.
    EXPECT_EQ(get("/status/412"), first);
    // Longer than the pool's limit of 1 s, so the idle connection may not be used again.
    std::this_thread::sleep_for(1300ms);
    const int fresh = get("/echo");
    EXPECT_NE(fresh, first);

    // A transfer stopped half-way leaves its connection behind for no one.
    options.on_body = [](std::span<const std::uint8_t>) { return false; };
    // Runs on the idle connection `fresh`, as the check on the port confirms. The stop leaves an
    // unfinished answer on it, so the next request has to open another.
    ASSERT_FALSE(http::perform({"GET", url("/stall")}, options, {}));
    options.on_body = nullptr;
    EXPECT_EQ(requests().back().port, fresh);
    EXPECT_NE(get("/echo"), fresh);

    // Transfers at once on several threads each hold a connection of their
    // own; done, they leave them for the next ones.
    const int before = static_cast<int>(requests().size());
    // Hides the fixture's member of the same name; url() still uses the member.
    std::vector<std::future<void>> running;
    for (int t = 0; t < 8; ++t)
        running.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 10; ++i) {
                auto answer = http::perform({"POST", url("/echo"), {}, bytes_of("x")}, options, {});
                ASSERT_TRUE(answer) << answer.error().message;
                EXPECT_EQ(text_of(answer->body), "POST x");
            }
        }));
    for (auto& r : running) r.get();
    auto all = requests();
    std::set<int> ports;
    for (std::size_t i = static_cast<std::size_t>(before); i < all.size(); ++i)
        ports.insert(all[i].port);
    // 8 threads times 10 requests. A thread runs one transfer at a time, so no more than 8 are
    // under way at once and no more than 8 ports may appear.
    EXPECT_EQ(all.size() - static_cast<std::size_t>(before), 80u);
    EXPECT_LE(ports.size(), 8u);
}

TEST(PooledConnections, AConnectionIsClosedWhenItHasBeenIdleForTheLimit) {
    ConnectionWatcher peer;
    auto pool = std::make_shared<http::Connections>(3s);
    http::Options options;
    options.allow_http = true;
    options.connections = pool;
    auto get = [&] {
        auto answer = http::perform({"GET", peer.url()}, options, {});
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(text_of(answer->body), "ok");
    };
    get();
    // Used again within the limit: the same connection, idle from now on.
    std::this_thread::sleep_for(500ms);
    get();
    EXPECT_EQ(peer.accepted(), 1);

    // Nobody uses the pool again; it closes the connection by itself.
    auto closed = peer.closed_within(30s);
    ASSERT_TRUE(closed) << "the idle connection was left open";
    // The time starts before the answer is sent, so it comes out a little longer than the client's
    // own idle time and the comparison needs no tolerance. Were the limit counted from the first
    // answer, the close would come about 2.5 s after the second and fail here.
    EXPECT_GE(*closed - peer.last_answer(), 3s);
}

}  // namespace
