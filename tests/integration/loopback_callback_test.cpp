// The loopback redirect listener and the browser hand-off, reached over real
// TCP connections on 127.0.0.1 the way a browser reaches them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "loopback/callback.hpp"

namespace {

using loopback::Callback;
using loopback::Listener;

constexpr std::string_view kState = "st8-Ab_c";

// What a sign-in command answers for a listener's error: its status hint
// (500 without one) and its text.
struct Said {
    std::uint16_t status;
    std::string message;
    bool operator==(const Said&) const = default;
};
Said said(const core::Error& error) {
    return {error.status.value_or(500), error.message};
}

// A browser-side connection.
class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Closes as a tab that went away: at once, with a reset.
    void reset() {
        struct linger hard {
            1, 0
        };
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(std::exchange(fd_, -1));
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything until the listener closes the connection.
    std::string read_all() {
        std::string out;
        char buffer[8192];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Splits an HTTP answer into its header block (without the blank line) and body.
std::pair<std::string, std::string> split(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return {answer, ""};
    return {answer.substr(0, end), answer.substr(end + 4)};
}

std::string header_block(std::size_t length) {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(length) +
           "\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; img-src data:; style-src "
           "'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; frame-ancestors "
           "'none'; form-action 'none'\r\n"
           "Connection: close";
}

class CallbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto bound = Listener::bind();
        ASSERT_TRUE(bound) << bound.error().message;
        listener = std::move(*bound);
    }
    // Starts a wait for `state` on its own thread.
    std::future<core::Result<Callback>> wait(std::string state = std::string(kState)) {
        return std::async(std::launch::async, [this, state, token = stop.get_token()] {
            return loopback::wait_for_callback(listener, state, token);
        });
    }

    Listener listener;
    std::stop_source stop;
};

// Requests that must not end the wait: each gets the 64-byte refusal and is
// closed, and a right redirect afterwards still succeeds.
TEST_F(CallbackTest, RefusesEveryRequestWithoutTheRightStateAndGoesOnWaiting) {
    const std::string refused[] = {
        get("/favicon.ico"),
        get("/callback?code=C"),                             // no state
        get("/callback?state=wrong&code=C"),                 // another state
        get("/callback?state=st8-Ab_cX&code=C"),             // longer
        get("/callback?state=st8-Ab_&code=C"),               // a prefix
        get("/callback?state=ST8-AB_C&code=C"),              // letter case
        get("/callback?state=wrong&state=st8-Ab_c&code=C"),  // only the first counts
        get("/callback?state=st8-Ab_c"),                     // neither code nor error
        get("/callback?state=st8-Ab_c&codes=C&errors=E"),
        "GET\r\n\r\n",                               // one word: the target is "/"
        "",                                          // nothing at all
        "\xff\xfe /callback?state=st8-Ab_c&code=C",  // bytes that are no UTF-8 only in the method
    };
    ASSERT_EQ(loopback::kRefusal.size(), 64u);
    auto waiting = wait();
    for (const auto& request : refused) {
        Client client(listener.port());
        if (request.empty()) {
            ::shutdown(client.fd(), SHUT_WR);
        } else {
            client.send(request);
        }
        // The last case is a lossy method word and a good target: it passes.
        if (request.starts_with("\xff")) break;
        EXPECT_EQ(client.read_all(), loopback::kRefusal) << request;
    }
    auto callback = waiting.get();
    ASSERT_TRUE(callback) << callback.error().message;
    EXPECT_EQ(callback->address.href(), "http://127.0.0.1/callback?state=st8-Ab_c&code=C");
}

TEST_F(CallbackTest, ARightRedirectIsHandedBackOpenAndUnanswered) {
    struct Case {
        std::string request;
        std::string state;
        std::string href;
        std::string code;
    };
    const Case cases[] = {
        {get("/callback?state=st8-Ab_c&code=C"), std::string(kState),
         "http://127.0.0.1/callback?state=st8-Ab_c&code=C", "C"},
        // The path is not looked at, nor the order of the pairs.
        {get("/anything?code=C&state=st8-Ab_c"), std::string(kState),
         "http://127.0.0.1/anything?code=C&state=st8-Ab_c", "C"},
        // The state compares after form decoding.
        {get("/cb?state=a+b%2Fc&code=x"), "a b/c", "http://127.0.0.1/cb?state=a+b%2Fc&code=x", "x"},
        // An empty code is a code, and a code wins over an error.
        {get("/cb?state=st8-Ab_c&code="), std::string(kState),
         "http://127.0.0.1/cb?state=st8-Ab_c&code=", ""},
        {get("/cb?state=st8-Ab_c&error=access_denied&code=z"), std::string(kState),
         "http://127.0.0.1/cb?state=st8-Ab_c&error=access_denied&code=z", "z"},
        // Words are separated by any Unicode white space.
        {"GET\u3000/cb?state=st8-Ab_c&code=w\u2003HTTP/1.1\r\n\r\n", std::string(kState),
         "http://127.0.0.1/cb?state=st8-Ab_c&code=w", "w"},
    };
    for (const auto& c : cases) {
        auto waiting = wait(c.state);
        Client client(listener.port());
        client.send(c.request);
        auto callback = waiting.get();
        ASSERT_TRUE(callback) << c.request << ": " << callback.error().message;
        EXPECT_EQ(callback->address.href(), c.href);
        EXPECT_EQ(loopback::query_value(callback->address, "code"), c.code);
        // Nothing was written: the caller answers once its sign-in is done.
        loopback::finish_callback(std::move(callback->connection), true);
        EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 200 OK\r\n")) << c.request;
    }
}

TEST_F(CallbackTest, AnErrorRedirectGetsTheFailurePageAndEndsTheWaitWith401) {
    auto waiting = wait();
    Client client(listener.port());
    client.send(get("/callback?state=st8-Ab_c&error=access%5Fdenied"));
    auto [head, body] = split(client.read_all());
    EXPECT_EQ(head, header_block(body.size()));
    EXPECT_EQ(body, loopback::callback_page(false));
    auto callback = waiting.get();
    ASSERT_FALSE(callback);
    EXPECT_EQ(said(callback.error()), (Said{401, "access_denied"}));
    EXPECT_EQ(callback.error().kind, core::Error::Kind::refused);
}

TEST_F(CallbackTest, OnlyTheFirstReadIsLookedAt) {
    auto waiting = wait();
    {
        // The request line arrives in two pieces; the second is sent only
        // after the refusal of the first came back.
        Client client(listener.port());
        client.send("GET /callback?sta");
        EXPECT_EQ(client.read_all(), loopback::kRefusal);
    }
    Client client(listener.port());
    client.send(get("/callback?state=st8-Ab_c&code=C"));
    ASSERT_TRUE(waiting.get());
}

TEST_F(CallbackTest, ASilentConnectionIsClosedUnansweredAfterItsReadLimit) {
    auto waiting = wait();
    Client silent(listener.port());
    Client next(listener.port());  // waits in the backlog meanwhile
    next.send(get("/callback?state=st8-Ab_c&code=C"));
    EXPECT_EQ(silent.read_all(), "");
    auto callback = waiting.get();
    ASSERT_TRUE(callback);
    EXPECT_EQ(loopback::query_value(callback->address, "code"), "C");
}

TEST_F(CallbackTest, AStoppedWaitEndsAndLeavesTheListenerOpen) {
    auto waiting = wait();
    stop.request_stop();
    auto callback = waiting.get();
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error().status, 499);

    stop = std::stop_source();
    auto again = wait();
    Client client(listener.port());
    client.send(get("/callback?state=st8-Ab_c&code=C"));
    EXPECT_TRUE(again.get());
}

TEST(CallbackPage, SuccessAndFailureDifferOnlyInThePage) {
    for (bool success : {true, false}) {
        auto [head, body] = split(loopback::callback_response(success));
        EXPECT_EQ(head, header_block(body.size()));
        EXPECT_EQ(body, loopback::callback_page(success));
    }
    std::string page = loopback::callback_page(true);
    EXPECT_NE(page.find("<title>로그인했습니다 · 벨록 에디터</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1 id=\"result-title\">로그인했습니다</h1>"), std::string::npos);
    EXPECT_NE(page.find("data-state=\"success\""), std::string::npos);
    EXPECT_NE(page.find("앱으로 돌아가 작업을 이어가세요."), std::string::npos);
    EXPECT_EQ(page.find("__"), std::string::npos);
    std::string failure = loopback::callback_page(false);
    EXPECT_NE(failure.find("<h1 id=\"result-title\">로그인하지 못했습니다</h1>"),
              std::string::npos);
    EXPECT_NE(failure.find("data-state=\"error\""), std::string::npos);
    EXPECT_NE(failure.find("앱으로 돌아가 다시 시도해 주세요."), std::string::npos);
    // The logo travels inline as a PNG data address.
    EXPECT_NE(page.find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
}

TEST(FinishCallback, ABrowserThatLeftEndsTheAnswerQuietly) {
    auto listener = Listener::bind();
    ASSERT_TRUE(listener);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        return loopback::wait_for_callback(*listener, kState, stop.get_token());
    });
    {
        Client client(listener->port());
        client.send(get("/cb?state=st8-Ab_c&code=C"));
        auto callback = waiting.get();
        ASSERT_TRUE(callback);
        // The tab is closed before the answer: the write fails, and the
        // program goes on (no SIGPIPE, no wait).
        client.reset();
        loopback::finish_callback(std::move(callback->connection), true);
    }
    // The listener still serves the next sign-in.
    auto again = std::async(std::launch::async, [&] {
        return loopback::wait_for_callback(*listener, kState, stop.get_token());
    });
    Client client(listener->port());
    client.send(get("/cb?state=st8-Ab_c&code=D"));
    EXPECT_TRUE(again.get());
}

TEST(OpenUrl, OnlyWebAddressesWithoutCredentialsReachTheOpener) {
    platform::RecordingOpener opener;
    core::TaskPool blocking({.name = "blocking", .max_threads = 2});
    const std::string refused[] = {"mailto:a@example.com", "file:///etc/passwd",
                                   "https://user:pw@example.com/", "https://user@example.com/"};
    for (const auto& address : refused) {
        auto opened = loopback::open_url(address, opener, blocking, {});
        ASSERT_FALSE(opened) << address;
        EXPECT_EQ(said(opened.error()), (Said{400, "열 수 없는 주소입니다"}));
    }
    auto unparsable = loopback::open_url("not a url", opener, blocking, {});
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().status, 400);
    EXPECT_TRUE(opener.calls().empty());

    ASSERT_TRUE(loopback::open_url("https://accounts.example/auth?x=1", opener, blocking, {}));
    ASSERT_EQ(opener.calls().size(), 1u);
    EXPECT_EQ(opener.calls()[0].target, "https://accounts.example/auth?x=1");

    platform::RecordingOpener failing({}, "no browser");
    auto failed = loopback::open_url("https://example.com/", failing, blocking, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(said(failed.error()), (Said{400, "no browser"}));
}

// A sign-in stopped while the desktop is still opening the browser was
// cancelled by its caller: it answers 499, not the desktop's refusal.
TEST(OpenUrl, AStopWhileTheBrowserOpensAnswersCancelled) {
    struct SlowOpener final : platform::Opener {
        std::promise<void> started;
        core::Status open_url(const std::string&, std::stop_token stop) override {
            started.set_value();
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            return core::fail("the launch was cut short");
        }
        core::Status open_file(const std::filesystem::path&, std::stop_token) override {
            return {};
        }
    } opener;
    core::TaskPool blocking({.name = "blocking", .max_threads = 2});
    std::stop_source stop;
    auto started = opener.started.get_future();
    auto opening = std::async(std::launch::async, [&] {
        return loopback::open_url("https://accounts.example/auth", opener, blocking,
                                  stop.get_token());
    });
    started.wait();
    stop.request_stop();
    auto done = opening.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().status, 499);
}

}  // namespace
