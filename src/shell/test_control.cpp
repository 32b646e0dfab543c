/*
 * Lets a test drive the program over a Unix socket that the test listens on: one JSON object per
 * line comes in, and answers go out as JSON carrying the request's id. Menu and window requests
 * are answered at once, before the next line is read. A script request is answered when the page
 * has finished it, so its answer may come after those of later requests. Without SORREL_TEST_SEAMS
 * only the two helpers for script calls remain, and starting the control does nothing.
 */
#include "shell/test_control.hpp"

#include "core/gobject.hpp"

namespace shell {

// The body gets a function of its own, so its return ends only that function and the result can
// still be turned into JSON text. The body "return 1 + 1;" yields the string "2", which
// page_call_value parses back to the number 2. An undefined result stays undefined instead of
// becoming text.
std::string page_call_body(std::string_view body) {
    // The line break keeps a closing comment of BODY from swallowing the rest.
    return "const pageValue = await (async () => {" + std::string(body) +
           "\n})();\nreturn pageValue === undefined ? undefined : JSON.stringify(pageValue);";
}

// A page string "a" arrives as JSON text with its quotes and parses back to "a". Anything that is
// not a string, such as undefined, becomes null, as does text that does not parse, so a test
// cannot tell these from a page value of null.
core::Json page_call_value(JSCValue* value) {
    if (!jsc_value_is_string(value)) return nullptr;
    core::glib::Freed<char> text(jsc_value_to_string(value));
    auto parsed = core::parse_json(text.get());
    return parsed ? std::move(*parsed) : core::Json();
}

}  // namespace shell

#ifdef SORREL_TEST_SEAMS

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "shell/web_shell.hpp"

namespace shell {
namespace {

// One connection to the test. Pending reads and script calls hold a plain pointer to this object,
// so it must outlive them.
class Control {
  public:
    // Takes over the caller's reference to the connection.
    Control(WebShell& shell, GSocketConnection* connection)
        : shell_(shell), connection_(glib::Ref<GSocketConnection>::adopt(connection)) {
        input_ = glib::Ref<GDataInputStream>::adopt(
            g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection_.get()))));
    }

    // Asks for one line. The stream allows one pending read at a time, so the next call comes from
    // on_line, after the previous read has finished.
    void read_next() {
        g_data_input_stream_read_line_async(input_.get(), G_PRIORITY_DEFAULT, nullptr, on_line,
                                            this);
    }

  private:
    static void on_line(GObject*, GAsyncResult* result, gpointer self) {
        auto* control = static_cast<Control*>(self);
        gsize length = 0;
        glib::Freed<char> line(
            g_data_input_stream_read_line_finish(control->input_.get(), result, &length, nullptr));
        // Null stands for the end of the stream and for a read error alike. No new read is
        // started.
        if (!line) return;  // the test went away
        auto request = core::parse_json(std::string_view(line.get(), length));
        // A line that is not a JSON object gets no answer, since it has no id to answer to;
        // reading goes on.
        if (request && request->is_object()) control->handle(*request);
        control->read_next();
    }

    void handle(const core::Json& request) {
        // Sent back unchanged, whatever its JSON type; null when the request has none.
        core::Json id = request.value("id", core::Json());
        if (request.contains("js") && request["js"].is_string()) {
            // Carries the id across the asynchronous call; on_result frees it.
            auto* pending = new std::pair<Control*, core::Json>(this, id);
            std::string body = page_call_body(request["js"].get<std::string>());
            webkit_web_view_call_async_javascript_function(shell_.view(), body.c_str(), -1, nullptr,
                                                           nullptr, nullptr, nullptr, on_result,
                                                           pending);
            return;
        }
        // With no menu bar the answer is "ok" with null, not an error.
        if (request.value("op", "") == "menu") {
            // The shell's bar is always the GTK one.
            auto* bar = static_cast<app_menu::GtkBar*>(shell_.menu_bar());
            reply({{"id", id}, {"ok", bar ? bar->describe() : core::Json()}});
            return;
        }
        if (request.value("op", "") == "window") {
            GtkWindow* window = shell_.window();
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(window, &x, &y);
            gtk_window_get_size(window, &width, &height);
            auto readiness = shell_.startup().readiness();
            // "visible" is GTK's own flag for the widget, while "geometry", "editor" and "shown"
            // come from the start-up logic, so a test can compare the two.
            reply({{"id", id},
                   {"ok",
                    {{"visible", gtk_widget_get_visible(GTK_WIDGET(window)) != 0},
                     {"x", x},
                     {"y", y},
                     {"width", width},
                     {"height", height},
                     {"geometry", readiness.geometry},
                     {"editor", readiness.editor},
                     {"shown", readiness.shown}}}});
            return;
        }
        reply({{"id", id}, {"err", "unknown request"}});
    }

    static void on_result(GObject* view, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<std::pair<Control*, core::Json>*>(data);
        Control* control = pending->first;
        // The id is moved out and the pair freed before the outcome is known, so both the error
        // and the value path leave nothing behind.
        core::Json id = std::move(pending->second);
        delete pending;
        glib::Error error;
        auto value =
            glib::Ref<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, error.out()));
        if (!value) {
            control->reply({{"id", id}, {"err", error.message()}});
            return;
        }
        core::Json out = page_call_value(value.get());
        control->reply({{"id", id}, {"ok", out}});
    }

    // Writes the whole line before returning, so answers cannot mix on the socket, but the main
    // loop waits until the bytes are taken.
    void reply(const core::Json& message) {
        std::string line = core::dump_json(message) + "\n";
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
        g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
    }

    WebShell& shell_;
    glib::Ref<GSocketConnection> connection_;
    glib::Ref<GDataInputStream> input_;
};

}  // namespace

void start_test_control(WebShell& shell, const std::string& path) {
    if (path.empty()) return;
    glib::Ref<GSocketClient> client = glib::Ref<GSocketClient>::adopt(g_socket_client_new());
    glib::Ref<GSocketAddress> address =
        glib::Ref<GSocketAddress>::adopt(g_unix_socket_address_new(path.c_str()));
    glib::Error error;
    GSocketConnection* connection = g_socket_client_connect(
        client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, error.out());
    if (!connection) {
        std::fprintf(stderr, "sorrel: cannot reach the test control socket %s: %s\n", path.c_str(),
                     error.message());
        // A test that named a socket cannot steer the program without it, so the process ends with
        // status 3.
        std::exit(3);
    }
    // Lives until the process ends.
    auto* control = new Control(shell, connection);
    control->read_next();
}

}  // namespace shell

#else

namespace shell {
// Keeps the call in program start-up valid in builds without the test control.
void start_test_control(WebShell&, const std::string&) {}
}  // namespace shell

#endif
