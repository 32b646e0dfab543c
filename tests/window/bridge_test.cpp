// The page bridge end to end in one process: the window shell with its real
// web view on an Xvfb display, the page loaded from embedded assets calling
// native commands, and what the shell refuses before any command runs.
// Commands of the test's own ("test_…") stand beside the program's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/crypto.hpp"
#include "window/patterns.hpp"
#include "window/shell_harness.hpp"

namespace test_assets {
// The tests about window visibility load this set: its page leaves the window hidden until a test
// invokes main_window_ready or the watchdog fires.
const assets::Set& fixture();
}

namespace {

using namespace std::chrono_literals;
using core::Json;
using ipc::Answer;
using window_testing::kPatternJs;
using window_testing::pattern;

// JSON values compared as values, where key order carries no meaning.
nlohmann::json plain(const Json& value) {
    // The text is parsed again into nlohmann's default type, which sorts object keys, so
    // {"b":1,"a":2} and {"a":2,"b":1} compare equal. Where order matters, compare the dumped text
    // instead.
    return nlohmann::json::parse(value.dump());
}

// One desktop and one window shell per test.
class ShellTest : public ::testing::Test {
  protected:
    // The default watchdog of 30 s is far longer than the half second for which a test expects the
    // window to stay hidden, so it cannot show the window in the meantime.
    void start(const assets::Set& assets, std::chrono::milliseconds watchdog = 30s) {
        harness_.emplace();
        ASSERT_TRUE(harness_->start({
            .assets = &assets,
            .watchdog = watchdog,
            .commands = [this](ipc::Registry& r) { register_test_commands(r); },
            .observe = [this](ipc::Request& r) { observe(r); },
        }));
    }

    // Every request the page makes, with the answer it got.
    void observe(ipc::Request& r) {
        // The record is shared between seen_ and the replacement responder. A request is therefore
        // listed as soon as it arrives, and an answer that comes later still lands in the same
        // record, even if the vector has grown since.
        auto seen = std::make_shared<Seen>(Seen{r.name, r.caller, std::nullopt});
        seen_.push_back(seen);
        auto inner = std::make_shared<ipc::Responder>(std::move(r.responder));
        // The original responder has been moved out by now, so this wrapper must forward to it or
        // the page would wait for its answer. The JSON is copied before the answer is moved on.
        r.responder = ipc::Responder([seen, inner](Answer a) {
            seen->answer = a.json;
            inner->answer(std::move(a));
        });
    }

    // The key list pairs with the handler's parameters by position: {"size", "seed"} fills size
    // first, then seed. Reordering one without the other would swap arguments.
    void register_test_commands(ipc::Registry& commands) {
        using ipc::Runs;
        commands.add<Json>("test_echo", Runs::sync, {"value"},
                           [](Json value) { return Answer::ok(std::move(value)); });
        commands.add<ipc::Raw>("test_digest", Runs::task, {""}, [](ipc::Raw raw) {
            // A body that did not come as raw bytes yields null here and becomes an error answer
            // instead of being dereferenced.
            const auto body = raw.bytes();
            if (!body) return Answer::message("raw bytes expected");
            return Answer::ok({{"size", body->size()}, {"sha256", core::sha256_hex(*body)}});
        });
        commands.add<std::uint64_t, std::uint32_t>("test_bytes", Runs::task, {"size", "seed"},
                                                   [](std::uint64_t size, std::uint32_t seed) {
                                                       return Answer::raw(pattern(size, seed));
                                                   });
        // Covers both shapes of error. Without a status the page gets the bare message with status
        // 500; with status 409 it gets the whole object as the value, and 409 is also the status
        // of the response.
        commands.add<std::optional<std::uint32_t>, std::string>(
            "test_fail", Runs::task, {"status", "message"},
            [](std::optional<std::uint32_t> status, std::string message) {
                if (!status) return Answer::message(message);
                return Answer::error({{"status", *status}, {"message", message}});
            });
        commands.add<std::uint32_t, ipc::Channel>(
            "test_stream", Runs::task, {"count", "onEvent"},
            [](std::uint32_t count, ipc::Channel channel) {
                // Sends n from 0 to count - 1 and stops at the first send that fails. A count of 0
                // sends nothing and still answers {"sent": 0}.
                for (std::uint32_t i = 0; i < count; ++i)
                    if (!channel.send({{"n", i}})) return Answer::message("the page went away");
                return Answer::ok({{"sent", count}});
            });
        // Incremented before answering, so the first call that gets through answers 1, and a
        // counter still at 0 proves that no call ran.
        commands.add0("test_counter", Runs::sync, [this] { return Answer::ok(++counter_); });
    }

    // With a condition that is never true this serves as a timed pause: it returns after the
    // timeout, and such callers ignore the result.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
        return harness_->run_until(done, timeout);
    }

    std::expected<Json, std::string> eval(WebKitWebView* view, const std::string& js) {
        return harness_->eval(js, view);
    }

    // Runs in the main view. A failing script is recorded as a non-fatal failure and yields null,
    // so the test goes on. The error text is read only on failure, when the expected really holds
    // one.
    Json page(const std::string& js) {
        auto value = harness_->eval(js);
        EXPECT_TRUE(value) << value.error();
        return value.value_or(Json());
    }

    shell::WebShell& shell() { return harness_->shell(); }
    // Reads GTK's own visible flag, which says whether the window was asked to show, not whether
    // anything has been drawn.
    bool visible() { return gtk_widget_get_visible(GTK_WIDGET(shell().window())); }

    WebKitWebView* second_view(const char* window_label, const char* webview_label,
                               const std::string& url) {
        WebKitWebView* view = harness_->web_view(window_label, webview_label, url);
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), url);
        return view;
    }

    struct Seen {
        std::string name;
        ipc::Caller caller;
        // Empty until the request has been answered.
        std::optional<Json> answer;
    };

    std::optional<window_testing::ShellHarness> harness_;
    std::vector<std::shared_ptr<Seen>> seen_;
    std::atomic<int> counter_{0};
};

// A loopback HTTP server: a page of another origin, and a count of requests.
struct WebServer {
    httplib::Server server;
    // Atomic because the server's handler threads count while the test thread reads.
    std::atomic<int> hits{0};
    int port = 0;
    // Declared after server, so it is destroyed, and thereby joined, while the server still
    // exists.
    std::jthread thread;
    WebServer() {
        // The pattern matches whatever path is asked for, so a GET for /away, /link or /popup
        // counts as a hit.
        server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content("<!doctype html><title>elsewhere</title><p>elsewhere</p>", "text/html");
        });
        // Binding comes before the thread starts, so port is fixed by the time url() can be
        // called. The constructor then waits until the server is running.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::jthread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Makes the listening call return; without it the join that follows in the thread's destructor
    // would wait forever.
    ~WebServer() { server.stop(); }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

TEST_F(ShellTest, JsonGoesInAndComesBackWhole) {
    start(assets::embedded());
    Json value = {{"text", "한글 \"따옴표\" </script>"}, {"n", -1.5}, {"list", {1, nullptr, true}}};
    // JSON text is also a valid JavaScript expression, so the value can be pasted into the script
    // as it is.
    Json echoed =
        page("return await __sorrel.invoke('test_echo', {value: " + core::dump_json(value) + "});");
    EXPECT_EQ(plain(echoed), plain(value));
}

TEST_F(ShellTest, AnAnswersKeysKeepTheirOrderInThePageAndOnTheWayToTheTest) {
    start(assets::embedded());
    // Not sorted and not reversed, so neither a sorted map nor a hash order
    // passes by chance.
    const std::string text = R"({"version":"1.5.0","notes":"x","b":1,"a":{"z":2,"y":3},"m":4})";
    // JavaScript keeps string keys in insertion order but moves integer-like keys to the front, so
    // the keys in this text must stay non-numeric.
    Json got = page("const answer = await __sorrel.invoke('test_echo', {value: " + text +
                    "});"
                    "return {keys: Object.keys(answer).join(), answer};");
    EXPECT_EQ(got["keys"], "version,notes,b,a,m");
    // Comparing text also checks the nested object, where z must still come before y.
    EXPECT_EQ(core::dump_json(got["answer"]), text);
}

TEST_F(ShellTest, A50MiBRawBodyArrivesByteForByte) {
    start(assets::embedded());
    const std::size_t size = 50u << 20;
    // Page and test each generate the 52,428,800 bytes from the same seed. Only the size and
    // digest come back, so a mismatch points to the way in.
    Json got = page(std::string(kPatternJs) + R"(
      const bytes = pattern()" +
                    std::to_string(size) + R"(, 0x9e3779b9);
      return await __sorrel.invoke('test_digest', bytes);)");
    EXPECT_EQ(got["size"], size);
    EXPECT_EQ(got["sha256"], core::sha256_hex(pattern(size, 0x9e3779b9)));
}

TEST_F(ShellTest, RawAnswersReachThePageAsBytes) {
    // The sizes include an empty buffer, 1,048,575 bytes as the last size below the change of
    // transport, and 13,631,505 bytes well beyond it.
    start(assets::embedded());
    // Small answers come as the scheme's body; from a megabyte on they come
    // as Base64 pieces, several for this last one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, (std::size_t{1} << 20) - 1,
                             (std::size_t{13} << 20) + 17}) {
        Json got = page(std::string(kPatternJs) +
                        "const buffer = await __sorrel.invoke("
                        "'test_bytes', {size: " +
                        std::to_string(size) +
                        ", seed: 7});"
                        "return {size: buffer.byteLength, sha256: await hex(buffer)};");
        EXPECT_EQ(got["size"], size);
        EXPECT_EQ(got["sha256"], core::sha256_hex(pattern(size, 7))) << size;
    }
}

TEST_F(ShellTest, ErrorsCarryTheirStatusAndValue) {
    start(assets::embedded());
    struct Case {
        const char* call;
        int status;
        Json value;
    } cases[] = {
        {"'test_fail', {message: '저장하지 못했습니다'}", 500, "저장하지 못했습니다"},
        {"'test_fail', {status: 409, message: 'account changed'}",
         409,
         {{"status", 409}, {"message", "account changed"}}},
        {"'test_echo', {}", 500,
         "invalid args `value` for command `test_echo`: command test_echo missing required key "
         "value"},
        {"'no_such_command'", 403, "Command no_such_command not allowed by ACL"},
        {"'app_store_update'", 404, "Command app_store_update not found"},
    };
    // request resolves with ok, status and value even for a failure, so these scripts need no try.
    // The last two cases differ: one name is not allowed (403), the other has no command behind it
    // (404).
    for (const auto& c : cases) {
        Json got = page(std::string("return await __sorrel.request(") + c.call + ");");
        EXPECT_EQ(got["ok"], false) << c.call;
        EXPECT_EQ(got["status"], c.status) << c.call;
        EXPECT_EQ(plain(got["value"]), plain(c.value)) << c.call;
    }
    // invoke rejects with the error value itself.
    EXPECT_EQ(page("try { await __sorrel.invoke('no_such_command'); return 'resolved'; }"
                   "catch (error) { return error; }"),
              "Command no_such_command not allowed by ACL");
}

TEST_F(ShellTest, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    start(assets::embedded());
    // The count is taken as soon as the answer resolves, so a message delivered after it would
    // leave fewer than 5000. The count is needed beside the order check, since every() is true for
    // an empty list.
    Json got = page(R"(
      const seen = [];
      const channel = new __sorrel.Channel((m) => seen.push(m.n));
      const answer = await __sorrel.invoke('test_stream', {count: 5000, onEvent: channel});
      return {answer, count: seen.length, ordered: seen.every((n, i) => n === i)};)");
    EXPECT_EQ(plain(got["answer"]), plain(Json{{"sent", 5000}}));
    EXPECT_EQ(got["count"], 5000);
    EXPECT_EQ(got["ordered"], true);
}

TEST_F(ShellTest, TheAppFacilityAnswersThroughTheBridge) {
    start(assets::embedded());
    EXPECT_EQ(page("return await __sorrel.invoke('plugin:app|version');"), "1.4.0");
    EXPECT_EQ(page("return await __sorrel.invoke('plugin:app|name');"), "벨록 에디터");
}

TEST_F(ShellTest, OtherWebViewsAndOtherOriginsAreRefusedBeforeAnyCommandRuns) {
    start(assets::embedded());
    WebServer web;
    // The request is built by hand, so it does not rely on the page having __sorrel. The name is
    // encoded because it may hold reserved characters: plugin:app|version becomes
    // plugin%3Aapp%7Cversion.
    const std::string call = R"(
      const r = await fetch('ipc://localhost/' + encodeURIComponent(NAME), {method: 'POST',
          headers: {'Content-Type': 'application/json', 'x-sorrel-bridge': '1'}, body: '{}'});
      return {status: r.status, value: await r.json()};)";
    auto calling = [&](const char* name) {
        return "const NAME = '" + std::string(name) + "';" + call;
    };

    // A second web view on the program's own page.
    WebKitWebView* other = second_view("other", "other", "sorrel://localhost/index.html");
    // This view has the same address as the main one, so only its labels can be the reason for the
    // refusal. The names cover a test command, a plugin command and one of the program's.
    for (const char* name : {"test_counter", "plugin:app|version", "os_user_name"}) {
        auto got = eval(other, calling(name));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ((*got)["status"], 403) << name;
        EXPECT_EQ((*got)["value"], "Command " + std::string(name) + " not allowed by ACL");
    }

    // A page of a loopback HTTP origin, in a view labelled as the main one:
    // only its origin differs.
    WebKitWebView* remote = second_view("main", "main", web.url());
    // The fetch may reject because the answer is not readable across origins, so the catch turns
    // that into an ordinary value. What counts is checked below, through counter_ and seen_.
    auto got = eval(remote, "try {" + calling("test_counter") + "} catch (e) { return 'failed'; }");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(counter_, 0);
    int remote_calls = 0;
    for (const auto& s : seen_) {
        if (s->caller.local_origin) continue;
        ++remote_calls;
        EXPECT_EQ(s->caller.url, web.url().substr(0, web.url().size() - 1));
        EXPECT_EQ(s->answer, Json("Command " + s->name + " not allowed by ACL"));
    }
    // The call did reach the shell (the page only never saw the answer,
    // which is not for its origin), so it was the origin check that refused it.
    EXPECT_EQ(remote_calls, 1);

    // The main view's own page passes.
    EXPECT_EQ(page("return await __sorrel.invoke('test_counter');"), 1);
}

TEST_F(ShellTest, TheMainFrameStaysOnTheAssetOrigin) {
    start(assets::embedded());
    WebServer web;
    struct Case {
        const char* what;
        std::string js;
    } cases[] = {
        {"location", "location.href = '" + web.url("/away") + "'; return true;"},
        {"link", "const a = document.createElement('a'); a.href = '" + web.url("/link") +
                     "'; document.body.append(a); a.click(); return true;"},
        {"new window", "window.open('" + web.url("/popup") + "'); return true;"},
    };
    for (const auto& c : cases) {
        // A boolean shows that the script ran to its end, so a page that stays put is not just the
        // result of a script error.
        EXPECT_TRUE(page(c.js).is_boolean()) << c.what;
        // Give a navigation every chance to start; none may.
        run_until([] { return false; }, 1s);
        EXPECT_EQ(std::string(webkit_web_view_get_uri(shell().view())),
                  "sorrel://localhost/index.html")
            << c.what;
        // The bridge object must still be there too, so the page remains usable after the refused
        // navigation.
        EXPECT_EQ(page("return location.origin + '|' + typeof __sorrel;"),
                  "sorrel://localhost|object")
            << c.what;
    }
    // Covers all three cases at once, including a popup, which would not change the main view's
    // address.
    EXPECT_EQ(web.hits, 0);
}

TEST_F(ShellTest, TheWindowStaysHiddenUntilThePageIsReady) {
    start(test_assets::fixture());
    // Waiting for the geometry first rules it out as the reason why the window is still hidden
    // below.
    ASSERT_TRUE(run_until([&] { return shell().startup().geometry_ready(); }));
    // The page's policy is in force: its inline script ran because its hash
    // is in the policy; one added later, without a hash, does not run.
    EXPECT_EQ(page("return document.title;"), "inline");
    EXPECT_EQ(page("const s = document.createElement('script');"
                   "s.textContent = 'window.__unhashed = true;';"
                   "document.head.append(s); return window.__unhashed === true;"),
              false);
    run_until([] { return false; }, 500ms);
    EXPECT_FALSE(visible());
    page("await __sorrel.invoke('main_window_ready'); return true;");
    EXPECT_TRUE(run_until([&] { return visible(); }));
    EXPECT_EQ(webkit_web_view_get_uri(shell().view()),
              std::string("sorrel://localhost/index.html"));
}

TEST_F(ShellTest, TheWatchdogShowsAPageThatNeverReportsReady) {
    // Nothing here invokes main_window_ready, so the window can only appear through the one-second
    // watchdog; the 30 s below is merely the limit for a slow machine.
    start(test_assets::fixture(), 1s);
    EXPECT_TRUE(run_until([&] { return visible(); }, 30s));
    // The watchdog path leaves the editor marked as ready although the page never reported it.
    EXPECT_TRUE(shell().startup().readiness().editor);
}

}  // namespace
