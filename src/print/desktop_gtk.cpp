#include "print/desktop_gtk.hpp"

#include <cairo-pdf.h>
#include <poppler.h>

#include <memory>

#include "core/log.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"

namespace print {
namespace {

constexpr std::string_view kLog = "print";
constexpr const char* kNoWindow = "window not found";
constexpr const char* kNoWebview = "webview not found";

template <class T>
using Sender = std::shared_ptr<typename core::OneShot<T>::Sender>;

// One print run on the main thread: the operation and the document it draws.
struct PrintRun {
    Sender<Answered<void>> sender;
    PopplerDocument* document = nullptr;
    GtkPrintOperation* operation = nullptr;
    // What a stop request cancels; cleared when the operation goes.
    std::shared_ptr<GtkPrintOperation*> handle;
    ~PrintRun() {
        if (handle) *handle = nullptr;
        if (operation) g_object_unref(operation);
        if (document) g_object_unref(document);
    }
};

void on_begin_print(GtkPrintOperation* op, GtkPrintContext*, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    gtk_print_operation_set_n_pages(op, poppler_document_get_n_pages(run->document));
}

// Each page prints at its own size, turned to landscape when it is wider
// than tall, so the paper the user chose fits it the right way round.
void on_request_page_setup(GtkPrintOperation*, GtkPrintContext*, gint page_nr, GtkPageSetup* setup,
                           gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    PopplerPage* page = poppler_document_get_page(run->document, page_nr);
    if (!page) return;
    double width = 0, height = 0;
    poppler_page_get_size(page, &width, &height);
    g_object_unref(page);
    gtk_page_setup_set_orientation(
        setup, width > height ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
}

void on_draw_page(GtkPrintOperation*, GtkPrintContext* context, gint page_nr, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    PopplerPage* page = poppler_document_get_page(run->document, page_nr);
    if (!page) return;
    // Unscaled, from the paper's top-left corner (full-page, points).
    poppler_page_render_for_printing(page, gtk_print_context_get_cairo_context(context));
    g_object_unref(page);
}

void on_done(GtkPrintOperation* op, GtkPrintOperationResult result, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        GError* error = nullptr;
        gtk_print_operation_get_error(op, &error);
        core::log::warn(kLog, std::string("printing failed: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
    }
    // Printed or cancelled alike: the panel has closed.
    run->sender->send({});
    // Not inside the operation's own signal: it goes at the next idle turn.
    g_idle_add(
        [](gpointer data) -> gboolean {
            delete static_cast<PrintRun*>(data);
            return G_SOURCE_REMOVE;
        },
        run);
}

void start_print(GtkWindow* parent, std::shared_ptr<core::Bytes> pdf, const std::string& title,
                 Sender<Answered<void>> sender, std::shared_ptr<GtkPrintOperation*> handle) {
    GBytes* bytes = g_bytes_new_with_free_func(
        pdf->data(), pdf->size(),
        [](gpointer keep) { delete static_cast<std::shared_ptr<core::Bytes>*>(keep); },
        new std::shared_ptr<core::Bytes>(pdf));
    GError* error = nullptr;
    PopplerDocument* document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    g_bytes_unref(bytes);
    if (!document) {
        core::log::warn(
            kLog, std::string("the merged PDF does not open: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
        sender->send(std::unexpected(std::string(kPrepareText)));
        return;
    }
    auto* run = new PrintRun{sender, document, gtk_print_operation_new(), handle};
    GtkPrintOperation* op = run->operation;
    gtk_print_operation_set_job_name(op, title.c_str());
    gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
    gtk_print_operation_set_use_full_page(op, TRUE);
    gtk_print_operation_set_allow_async(op, TRUE);
    g_signal_connect(op, "begin-print", G_CALLBACK(on_begin_print), run);
    g_signal_connect(op, "request-page-setup", G_CALLBACK(on_request_page_setup), run);
    g_signal_connect(op, "draw-page", G_CALLBACK(on_draw_page), run);
    g_signal_connect(op, "done", G_CALLBACK(on_done), run);
    *handle = op;
    GtkPrintOperationResult result =
        gtk_print_operation_run(op, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, &error);
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        core::log::warn(
            kLog, std::string("the print panel did not open: ") + (error ? error->message : "?"));
        sender->send(std::unexpected(std::string(kPrepareText)));
    }
    if (error) g_error_free(error);
    // Without "in progress" the operation is over already (a second send is
    // dropped when "done" answered first).
    if (result != GTK_PRINT_OPERATION_RESULT_IN_PROGRESS) sender->send({});
}

// The cairo PDF surface's output, gathered in memory.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<core::Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

struct CaptureRun {
    Sender<Answered<core::Bytes>> sender;
    Rect rect;
    // Where the rectangle lies in the snapshot taken.
    double x = 0, y = 0;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CaptureRun> run(static_cast<CaptureRun*>(data));
    GError* error = nullptr;
    cairo_surface_t* shot =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!shot) {
        run->sender->send(std::unexpected(std::string(
            error && error->message && *error->message ? error->message : kCaptureText)));
        if (error) g_error_free(error);
        return;
    }
    core::Bytes out;
    cairo_surface_t* pdf =
        cairo_pdf_surface_create_for_stream(append, &out, run->rect.width, run->rect.height);
    cairo_t* cr = cairo_create(pdf);
    // The snapshot holds the whole document at the device scale; its pixels
    // go in unscaled, each one exactly as WebKit drew it.
    cairo_set_source_surface(cr, shot, -run->x, -run->y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    bool ok = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS && !out.empty();
    cairo_surface_destroy(pdf);
    cairo_surface_destroy(shot);
    if (!ok) {
        run->sender->send(std::unexpected(std::string(kCaptureText)));
        return;
    }
    run->sender->send(std::move(out));
}

// The viewport's place in the document, read in a script world of our own
// (the page's scripts cannot stand in for these properties there).
constexpr const char* kViewportScript = "[scrollX, scrollY, innerWidth, innerHeight]";
constexpr const char* kCaptureWorld = "sorrel-capture";

// A rectangle inside the viewport is drawn from a snapshot of the viewport
// alone; only one outside it needs the whole document drawn, which for a
// long document is a large picture.
void on_viewport(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<CaptureRun*>(data);
    auto* view = WEBKIT_WEB_VIEW(source);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
    if (error) g_error_free(error);
    double viewport[4] = {0, 0, 0, 0};
    bool known = value && jsc_value_is_array(value);
    for (unsigned i = 0; known && i < 4; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(value, i);
        known = jsc_value_is_number(item);
        if (known) viewport[i] = jsc_value_to_double(item);
        g_object_unref(item);
    }
    if (value) g_object_unref(value);
    const Rect& r = run->rect;
    bool visible = known && r.x >= viewport[0] && r.y >= viewport[1] &&
                   r.x + r.width <= viewport[0] + viewport[2] &&
                   r.y + r.height <= viewport[1] + viewport[3];
    run->x = visible ? r.x - viewport[0] : r.x;
    run->y = visible ? r.y - viewport[1] : r.y;
    webkit_web_view_get_snapshot(
        view, visible ? WEBKIT_SNAPSHOT_REGION_VISIBLE : WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT,
        WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, run);
}

}  // namespace

std::optional<std::string> GtkDesktop::unavailable() const {
    return std::nullopt;
}

Answered<void> GtkDesktop::print(core::Bytes pdf, std::string title, std::stop_token stop) {
    if (core::main_thread::is_current()) return std::unexpected(std::string(kNoPanelText));
    core::OneShot<Answered<void>> slot;
    auto sender = std::make_shared<core::OneShot<Answered<void>>::Sender>(slot.sender());
    auto shared_pdf = std::make_shared<core::Bytes>(std::move(pdf));
    auto handle = std::make_shared<GtkPrintOperation*>(nullptr);
    core::main_thread::post(
        [window = window_, shared_pdf, title, sender = std::move(sender), handle] {
            GtkWindow* parent = window();
            if (!parent) {
                sender->send(std::unexpected(std::string(kNoWindow)));
                return;
            }
            start_print(parent, shared_pdf, title, sender, handle);
        });
    // A cancelled command closes the panel; the operation ends through "done".
    std::stop_callback on_stop(stop, [handle] {
        core::main_thread::post([handle] {
            if (*handle) gtk_print_operation_cancel(*handle);
        });
    });
    auto result = slot.wait(stop);
    if (!result) return std::unexpected(std::string(kNoPanelText));
    return *result;
}

Answered<core::Bytes> GtkDesktop::capture(const Rect& rect, std::stop_token stop) {
    if (core::main_thread::is_current()) return std::unexpected(std::string(kCaptureText));
    core::OneShot<Answered<core::Bytes>> slot;
    auto sender = std::make_shared<core::OneShot<Answered<core::Bytes>>::Sender>(slot.sender());
    core::main_thread::post([view = view_, rect, sender = std::move(sender)] {
        WebKitWebView* web = view();
        if (!web) {
            sender->send(std::unexpected(std::string(kNoWebview)));
            return;
        }
        webkit_web_view_evaluate_javascript(web, kViewportScript, -1, kCaptureWorld, nullptr,
                                            nullptr, on_viewport, new CaptureRun{sender, rect});
    });
    auto result = slot.wait(stop);
    if (!result) return std::unexpected(std::string(kCaptureText));
    return std::move(*result);
}

}  // namespace print
