// The floor for the window program's start-up: a bare WebKitGTK window that
// loads the same page (the embedded stand-in, served from the same table) and
// nothing else: no bridge, no commands, no bounds, no single instance. It
// prints "frame" once the shown page has drawn its first frames.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "assets/assets.hpp"
#include "core/gobject.hpp"

namespace {

// Answers one request for the page's own scheme: the path is looked up in the embedded table,
// unpacked and handed to WebKit as a stream with its type. An unknown path or a failed unpacking
// ends the request with a not-found error.
void serve(WebKitURISchemeRequest* request, gpointer) {
    const assets::Entry* entry =
        assets::resolve(assets::embedded(), webkit_uri_scheme_request_get_path(request));
    auto bytes = entry ? assets::decompress(*entry) : core::Result<core::Bytes>();
    // The entry is tested first, so the placeholder result made for a missing entry is never
    // looked at.
    if (!entry || !bytes) {
        core::glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "missing"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // WebKit reads the stream after this function has returned, so the bytes move to the heap. The
    // GBytes owns them from then on, and its free function deletes them with the last reference.
    auto* owned = new core::Bytes(std::move(*bytes));
    core::glib::Bytes body(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<core::Bytes*>(p); },
        owned));
    auto stream =
        core::glib::Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
    std::string type(assets::mime_type(entry->key));
    auto response = core::glib::Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // This call takes over the headers, so they must not be freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "sorrel", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The context can be set only at construction, hence g_object_new with the property.
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer w) {
                         // The signal also fires for earlier load stages. The window stays hidden
                         // until the page has finished loading.
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         gtk_widget_show_all(GTK_WIDGET(w));
                         // The inner animation callback runs one frame after the outer one, so the
                         // promise settles only once a first frame has gone by.
                         webkit_web_view_call_async_javascript_function(
                             v,
                             "await new Promise((r) => requestAnimationFrame(() => "
                             "requestAnimationFrame(r)));",
                             -1, nullptr, nullptr, nullptr, nullptr,
                             [](GObject*, GAsyncResult*, gpointer) {
                                 std::printf("frame\n");
                                 // Into a pipe stdout is fully buffered, and the main loop keeps
                                 // running, so without the flush the reader would not see the
                                 // line.
                                 std::fflush(stdout);
                             },
                             nullptr);
                     }),
                     window);
    webkit_web_view_load_uri(view, "sorrel://localhost/index.html");
    // Nothing here quits the loop; the process runs on after printing until it is ended from
    // outside.
    gtk_main();
    return 0;
}
