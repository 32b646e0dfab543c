/*
 * Runs the app without a window, taking requests as input lines and printing what comes back as
 * JSON lines. run() builds the App around a printing shell, then starts a reader thread that
 * numbers the lines, parses them and posts them to the main loop for routing. Responders pass
 * their answers to a shared Output, which holds them until the earlier ones are out; channel
 * messages and events skip that queue. The run ends once input is exhausted and the work has
 * drained, or when the app asks the shell to exit, which leaves through _Exit.
 */
#include "driver.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "bug_report/client.hpp"
#include "config/paths.hpp"
#include "core/encoding.hpp"
#include "core/gobject.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/main_thread.hpp"
#include "platform/dialogs_scripted.hpp"
#include "platform/opener.hpp"
#include "updater/on_quit.hpp"

namespace invoke {
namespace {

using core::Json;

// Serialises output lines and keeps final answers in request order.
class Output {
  public:
    explicit Output(std::ostream& out) : out_(out) {}

    // Writes at once, even while answers are held back, so a streamed message can appear before
    // the answer to an earlier request. The lock shared with final_answer() keeps two threads from
    // mixing their lines.
    void line(const Json& value) {
        std::lock_guard lock(mutex_);
        write(value);
    }

    // Parks the answer under its number, then writes the unbroken run that starts at next_. With
    // next_ at 0, answer 1 waits; when answer 0 arrives both are written and next_ becomes 2. Each
    // number must be answered exactly once: a gap holds back everything after it, and a repeat of
    // a written number would block the front of the map.
    void final_answer(std::uint64_t seq, Json value) {
        std::lock_guard lock(mutex_);
        pending_.emplace(seq, std::move(value));
        // The map is sorted by number, so its first entry is the lowest one waiting.
        while (!pending_.empty() && pending_.begin()->first == next_) {
            write(pending_.begin()->second);
            pending_.erase(pending_.begin());
            ++next_;
        }
        // Sent even if nothing was written; the waiter checks next_ again for itself.
        done_.notify_all();
    }

    // Blocks until the answers of the first `count` requests are written.
    void wait_answers(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        // Numbers start at 0, so next_ is also the count of answers written: after 0, 1 and 2 it
        // is 3. A count of 0 returns at once.
        done_.wait(lock, [&] { return next_ >= count; });
    }

  private:
    // The caller must hold mutex_.
    void write(const Json& value) {
        out_ << core::dump_json(value) << '\n';
        // Flushed per line so that a program reading through a pipe sees each message as it
        // happens.
        out_.flush();
    }

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<std::uint64_t, Json> pending_;
    std::uint64_t next_ = 0;
};

// Prints streamed messages instead of delivering them to a page. One instance serves all requests
// of a run, and the id passed to send() tells the streams apart.
class ChannelPrinter final : public ipc::ChannelSink {
  public:
    explicit ChannelPrinter(Output& out) : out_(out) {}
    bool send(std::uint32_t id, const Json& message) override {
        // The temporary Channel has no sink; it is built only to turn the id into its key text.
        out_.line(Json{{"channel", ipc::Channel(id, nullptr).key()}, {"message", message}});
        return true;
    }

  private:
    Output& out_;
};

// Stands in for the window: events become output lines, and a request to exit ends the main loop.
// The exit state is atomic because the reader thread polls it while exit() may run on another
// thread.
class HeadlessShell final : public app::Shell {
  public:
    HeadlessShell(Output& out, GMainLoop* loop) : out_(out), loop_(loop) {}

    bool emit(std::string_view event, const Json& payload) override {
        out_.line(Json{{"event", std::string(event)}, {"payload", payload}});
        return true;
    }
    void exit(int code) override {
        // The code is stored before the flag, so whoever sees exiting() true also reads the right
        // code.
        exit_code_ = code;
        exiting_ = true;
        // Posted so that the quit happens inside the running loop; g_main_loop_quit() has no
        // lasting effect on a loop that has not started yet.
        core::main_thread::post([loop = loop_] { g_main_loop_quit(loop); });
    }
    bool exiting() const { return exiting_; }
    int exit_code() const { return exit_code_; }

  private:
    Output& out_;
    GMainLoop* loop_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exiting_{false};
};

// Wraps an answer under the key that tells its kind. Raw bytes go out as Base64, since a JSON
// string cannot carry arbitrary bytes.
Json answer_json(const ipc::Answer& answer) {
    switch (answer.kind) {
        case ipc::Answer::Kind::json:
            return Json{{"ok", answer.json}};
        case ipc::Answer::Kind::raw:
            return Json{{"raw", core::base64_encode(answer.bytes)}};
        case ipc::Answer::Kind::error:
            return Json{{"err", answer.json}};
    }
    // Reached only for a kind outside the cases above; it still gives an answer, so later ones are
    // not held back.
    return Json{{"err", "unknown answer"}};
}

// Builds a request from one input line, or the error text for a bad line.
std::expected<ipc::Request, std::string> parse_request(const std::string& line) {
    namespace jr = core::json_reader;
    // The arguments are read as the window reads the page's text: repeated
    // keys kept for their records, nesting bounded. Inside the line they lie
    // one level down, and they are all of a request line that nests.
    auto parsed = jr::parse(line, jr::kMaxDepth + 1);
    // Too much nesting is reported in the wording for bad arguments, other parse failures as a bad
    // line.
    if (!parsed) {
        if (parsed.error().message == jr::kTooDeepText)
            return std::unexpected(ipc::invalid_arguments_text(parsed.error().text()));
        return std::unexpected("invalid request line: " + parsed.error().text());
    }
    // A key given twice in the line itself: the later one counts.
    auto field = [&](std::string_view key) -> std::optional<jr::Node> {
        // The loop does not stop at a match, so {"cmd":"a","cmd":"b"} gives "b".
        std::optional<jr::Node> found;
        for (const jr::Member& member : jr::Node(*parsed).members())
            if (member.key == key) found = member.value;
        return found;
    };
    const auto cmd = field("cmd");
    if (!cmd || cmd->kind() != jr::Node::Kind::string)
        return std::unexpected("invalid request line: \"cmd\" must be a string");
    ipc::Request request;
    request.name = cmd->text();
    // A body wins over arguments: if both are given, "args" is not looked at. With neither, the
    // payload keeps its default.
    if (const auto body = field("body")) {
        if (body->kind() != jr::Node::Kind::string)
            return std::unexpected("invalid request line: \"body\" must be Base64 text");
        auto bytes = core::base64_decode(body->text());
        if (!bytes) return std::unexpected("invalid request line: \"body\" is not Base64");
        request.payload = std::move(*bytes);
    } else if (const auto args = field("args")) {
        ipc::take_arguments(request, jr::subtree(*args));
    }
    // Headers are accepted with either form of payload. The list below holds views, not copies, so
    // the parsed line must outlive it.
    if (const auto headers = field("headers")) {
        if (headers->kind() != jr::Node::Kind::object)
            return std::unexpected("invalid request line: \"headers\" must be an object");
        // As in the arguments: a header named twice keeps its later value.
        std::vector<std::pair<std::string_view, std::string_view>> given;
        for (const jr::Member& member : headers->members()) {
            if (member.value.kind() != jr::Node::Kind::string)
                return std::unexpected("invalid request line: header values must be strings");
            // Names are compared exactly, so "A" and "a" stay separate. A, B, A with values 1, 2,
            // 3 gives A=3, B=2, with A still in its first place.
            auto same = std::ranges::find(given, member.key, [](const auto& h) { return h.first; });
            if (same != given.end())
                same->second = member.value.text();
            else
                given.emplace_back(member.key, member.value.text());
        }
        for (const auto& [name, value] : given)
            request.headers.add(std::string(name), std::string(value));
    }
    return request;
}

// The credential store and the backend the options ask for.
void apply_account_options(const Options& options, app::Options& out) {
    // Without the option the field is left alone and the app's own default applies.
    if (options.memory_credentials)
        out.credentials = std::make_shared<platform::MemoryCredentialStore>();
#if defined(SORREL_TEST_SEAMS)
    // The CA text only counts together with a backend address; given alone it has no effect.
    if (options.backend) {
        account::Endpoint endpoint{*options.backend};
        endpoint.extra_root_pem = options.backend_ca_pem;
        out.backend = std::move(endpoint);
    }
    if (options.google_client_id || options.google_auth_endpoint || options.google_token_endpoint ||
        options.google_ca_file) {
        // Starts from the standard settings, so one option can be replaced while the others keep
        // their values. With none given, out.google is not set at all.
        auto google = google_sign_in::Settings::standard();
        if (options.google_client_id) google.client_id = *options.google_client_id;
        if (options.google_auth_endpoint)
            google.authorization_endpoint = *options.google_auth_endpoint;
        if (options.google_token_endpoint) google.token_endpoint = *options.google_token_endpoint;
        if (options.google_ca_file) google.ca_file = *options.google_ca_file;
        out.google = std::move(google);
    }
    if (options.storage_suffix || options.storage_port || options.storage_ca) {
        account::StorageRoute route;
        if (options.storage_suffix) route.suffix = *options.storage_suffix;
        // Port and CA are copied even when absent, as they are optional in the options too.
        route.loopback_port = options.storage_port;
        route.ca_file = options.storage_ca;
        out.storage = std::move(route);
    }
    if (options.chatgpt_authorize || options.chatgpt_token_endpoint) {
        auto connections = connections::Settings::standard();
        if (options.chatgpt_authorize) connections.chatgpt_authorize = *options.chatgpt_authorize;
        if (options.chatgpt_token_endpoint)
            connections.chatgpt_token_endpoint = *options.chatgpt_token_endpoint;
        out.connections = std::move(connections);
    }
#endif
}

}  // namespace

// Returns nothing on success. The options are filled in as they are read, so after an error the
// earlier ones are already set. A repeated option keeps its last value, except that picks add up.
// An option with a value takes the next argument whatever it looks like: "--pick --record-opens"
// picks a path named "--record-opens".
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data-dir") {
            if (i + 1 >= args.size()) return "--data-dir needs a folder";
            // Made absolute now, so a later change of working directory does not move it.
            out.data_dir = std::filesystem::absolute(args[++i]);
        } else if (args[i] == "--pick") {
            if (i + 1 >= args.size()) return "--pick needs a path";
            out.picks.push_back(args[++i]);
        } else if (args[i] == "--record-opens") {
            out.record_opens = true;
        } else if (args[i] == "--memory-credentials") {
            out.memory_credentials = true;
#if defined(SORREL_TEST_SEAMS)
        } else if (args[i] == "--backend") {
            if (i + 1 >= args.size()) return "--backend needs an address";
            out.backend = args[++i];
        } else if (args[i] == "--backend-ca") {
            if (i + 1 >= args.size()) return "--backend-ca needs a file";
            // The contents are read here and kept as text, so the file is not needed afterwards.
            std::ifstream ca(args[++i], std::ios::binary);
            if (!ca) return "cannot read " + args[i];
            out.backend_ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
        } else if (args[i] == "--google-client-id") {
            if (i + 1 >= args.size()) return "--google-client-id needs an id";
            out.google_client_id = args[++i];
        } else if (args[i] == "--google-auth-endpoint") {
            if (i + 1 >= args.size()) return "--google-auth-endpoint needs an address";
            out.google_auth_endpoint = args[++i];
        } else if (args[i] == "--google-token-endpoint") {
            if (i + 1 >= args.size()) return "--google-token-endpoint needs an address";
            out.google_token_endpoint = args[++i];
        } else if (args[i] == "--google-ca") {
            if (i + 1 >= args.size()) return "--google-ca needs a file";
            // Read when a token is fetched: checked here so a typo fails now.
            if (!std::ifstream(args[++i])) return "cannot read " + args[i];
            // The check above already advanced i, so args[i] is the file name.
            out.google_ca_file = std::filesystem::absolute(args[i]).string();
        } else if (args[i] == "--storage-suffix") {
            if (i + 1 >= args.size()) return "--storage-suffix needs a suffix";
            out.storage_suffix = args[++i];
        } else if (args[i] == "--storage-port") {
            if (i + 1 >= args.size()) return "--storage-port needs a port";
            const std::string& text = args[++i];
            unsigned port = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            // The whole text must be a number from 1 to 65535: "443x" stops before the end,
            // "70000" is above the range, and an empty text or one too large for unsigned sets ec.
            if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
                return "--storage-port needs a port";
            out.storage_port = static_cast<std::uint16_t>(port);
        } else if (args[i] == "--storage-ca") {
            if (i + 1 >= args.size()) return "--storage-ca needs a file";
            out.storage_ca = std::filesystem::absolute(args[++i]);
        } else if (args[i] == "--chatgpt-authorize") {
            if (i + 1 >= args.size()) return "--chatgpt-authorize needs an address";
            out.chatgpt_authorize = args[++i];
        } else if (args[i] == "--chatgpt-token-endpoint") {
            if (i + 1 >= args.size()) return "--chatgpt-token-endpoint needs an address";
            out.chatgpt_token_endpoint = args[++i];
#endif
        } else {
            // In builds without the test seams, the options inside that block end up here as well.
            return "unknown option: " + args[i];
        }
    }
    return std::nullopt;
}

// Returns 101 if the context cannot be built and 1 if there is no data folder or registration
// fails. A normal end of input gives 0; an exit asked for by the app ends the process here with
// the app's code.
int run(const Options& options, std::istream& in, std::ostream& out) {
    // Comes first, before anything below can post to the main thread.
    core::main_thread::bind_current();

    auto context = run::inner();
    if (!context) {
        std::cerr << "sorrel-invoke: " << context.error().message << '\n';
        return 101;
    }
    std::filesystem::path data_dir;
    if (options.data_dir) {
        data_dir = *options.data_dir;
    } else {
        auto dir = config::default_data_dir(context->identity.identifier);
        if (!dir) {
            std::cerr << "sorrel-invoke: " << dir.error().message << '\n';
            return 1;
        }
        data_dir = *dir;
    }

    // A null context means GLib's default one. Loop, output and shell are declared outside the
    // block below, so they outlive the App and the reader that refer to them.
    core::glib::MainLoop owned_loop(g_main_loop_new(nullptr, FALSE));
    GMainLoop* loop = owned_loop.get();
    Output output(out);
    HeadlessShell shell(output, loop);
    // Shared, because each request keeps its own reference to it.
    auto channels = std::make_shared<ChannelPrinter>(output);
    int status = 0;
    {
        auto dialogs = std::make_shared<platform::ScriptedDialogs>(
            platform::ScriptedDialogs::paths(options.picks));
        app::Options app_options{data_dir, dialogs};
        if (options.record_opens) {
            app_options.opener = std::make_shared<platform::RecordingOpener>(
                [&output](const platform::RecordingOpener::Call& call) {
                    bool url = call.kind == platform::RecordingOpener::Call::Kind::url;
                    output.line(Json{{"opened", Json{{url ? "url" : "file", call.target}}}});
                });
        }
        // Command-line choices are in place before the test environment is read into the same
        // options.
        apply_account_options(options, app_options);
        app::read_test_environment(app_options);
        app::App application(std::move(*context), shell, std::move(app_options));
        if (auto registered = application.registration(); !registered) {
            std::cerr << "sorrel-invoke: " << registered.error().message << '\n';
            return 1;
        }

        // The crash reporter starts as in the window program's set-up.
        application.crash_reporter().start(application.crash_reports());

        // Requests are read on their own thread and handed to the main loop,
        // where the shell would deliver them too.
        std::jthread reader([&](std::stop_token) {
            // The reader is declared after the App, so leaving the block joins this thread before
            // the App is destroyed. It ignores its stop token and ends with the input or an exit.
            std::uint64_t seq = 0;
            std::string line;
            // The exit flag is checked between lines only; it does not wake a getline() that is
            // already waiting.
            while (!shell.exiting() && std::getline(in, line)) {
                // Blank lines take no number and get no answer; "\r" covers lines that end in
                // CRLF.
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                // Numbered before parsing, so a bad line gets its error in its own place in the
                // order.
                std::uint64_t n = seq++;
                auto request = parse_request(line);
                if (!request) {
                    output.final_answer(n, Json{{"err", request.error()}});
                    continue;
                }
                request->channels = channels;
                // The number is captured by value, since seq moves on while the answer is still
                // pending.
                request->responder = ipc::Responder([&output, n](ipc::Answer answer) {
                    output.final_answer(n, answer_json(answer));
                });
                // Boxed so that the posted callable can be copied while the request itself is
                // moved just once, when it is routed.
                auto boxed = std::make_shared<ipc::Request>(std::move(*request));
                core::main_thread::post(
                    [&application, boxed] { application.route(std::move(*boxed)); });
            }
            // Input ended: wait for every answer and every task (streams go on
            // after their answer), then end the loop.
            output.wait_answers(seq);
            // Must follow the wait for answers: a request still queued for the main loop may not
            // have started its task, so the tasks could look idle too early.
            application.tasks().wait_idle();
            // Reports captured in this run (and crashes of earlier runs) get
            // a bounded chance to leave before the process ends.
            application.crash_reporter().flush(std::chrono::seconds(10));
            core::main_thread::post([loop] { g_main_loop_quit(loop); });
        });
        g_main_loop_run(loop);
        if (shell.exiting()) {
            // quit_app answers after asking to exit: let its answer out.
            application.tasks().wait_idle();
            // _Exit runs no destructors and flushes no streams, so buffered output has to go out
            // now.
            out.flush();
            status = shell.exit_code();
            // As the window program does once its event loop has ended.
            updater::relaunch(application.updater().relaunch_target());
            // The reader may be blocked on input; the process ends here.
            std::_Exit(status);
        }
    }
    return status;
}

}  // namespace invoke
