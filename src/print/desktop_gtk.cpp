#include "print/desktop_gtk.hpp"

#include <cairo-pdf.h>
#include <dlfcn.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "core/gobject.hpp"
#include "core/log.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "print/engine.hpp"
#include "print/numbers.hpp"

namespace print {
namespace {

constexpr std::string_view kLog = "print";
constexpr const char* kNoWindow = "window not found";
constexpr const char* kNoWebview = "webview not found";

template <class T>
using Sender = std::shared_ptr<typename core::OneShot<T>::Sender>;

using core::glib::Ref;
using Cairo = core::glib::Owned<cairo_t, cairo_destroy>;
using Surface = core::glib::Owned<cairo_surface_t, cairo_surface_destroy>;
using StyleSheet = core::glib::Owned<WebKitUserStyleSheet, webkit_user_style_sheet_unref>;

// One print run on the main thread: the operation and the document it draws
// (a PopplerDocument the engine opened and draws).
struct PrintRun {
    Sender<core::Status> sender;
    const SorrelPdfEngine* engine;
    Ref<GObject> document;
    Ref<GtkPrintOperation> operation;
    // What a stop request cancels; cleared before the operation goes.
    std::shared_ptr<GtkPrintOperation*> handle;
    bool ended = false;
    ~PrintRun() {
        if (handle) *handle = nullptr;
    }
};

// Ends the run exactly once, however often and in whatever order the
// operation still reports its end: its handlers go at once, so nothing of
// the operation reaches the run again, and the run goes at the next idle
// turn (not inside the operation's own signal). Printed or cancelled alike
// answer success; a failure was answered before.
void end_print(PrintRun* run) {
    if (std::exchange(run->ended, true)) return;
    g_signal_handlers_disconnect_by_data(run->operation.get(), run);
    run->sender->send({});
    g_idle_add(
        [](gpointer data) -> gboolean {
            delete static_cast<PrintRun*>(data);
            return G_SOURCE_REMOVE;
        },
        run);
}

void on_begin_print(GtkPrintOperation* op, GtkPrintContext*, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    gtk_print_operation_set_n_pages(op, run->engine->page_count(run->document.get()));
}

// Each page prints at its own size, turned to landscape when it is wider
// than tall, so the paper the user chose fits it the right way round.
void on_request_page_setup(GtkPrintOperation*, GtkPrintContext*, gint page_nr, GtkPageSetup* setup,
                           gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    double width = 0, height = 0;
    if (!run->engine->page_size(run->document.get(), page_nr, &width, &height)) return;
    gtk_page_setup_set_orientation(
        setup, width > height ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
}

void on_draw_page(GtkPrintOperation*, GtkPrintContext* context, gint page_nr, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    // Unscaled, from the paper's top-left corner (full-page, points).
    run->engine->render(run->document.get(), page_nr, gtk_print_context_get_cairo_context(context));
}

void on_done(GtkPrintOperation* op, GtkPrintOperationResult result, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        core::glib::Error error;
        gtk_print_operation_get_error(op, error.out());
        core::log::warn(kLog, std::string("printing failed: ") + (error ? error.message() : "?"));
    }
    // The panel has closed.
    end_print(run);
}

void start_print(GtkWindow* parent, std::shared_ptr<core::Bytes> pdf, const std::string& title,
                 Sender<core::Status> sender, std::shared_ptr<GtkPrintOperation*> handle) {
    core::glib::Bytes bytes(g_bytes_new_with_free_func(
        pdf->data(), pdf->size(),
        [](gpointer keep) { delete static_cast<std::shared_ptr<core::Bytes>*>(keep); },
        new std::shared_ptr<core::Bytes>(pdf)));
    // Loaded already, off the main thread (GtkDesktop::print).
    const SorrelPdfEngine* reader = engine::get();
    auto document =
        Ref<GObject>::adopt(reader ? static_cast<GObject*>(reader->open(bytes.get())) : nullptr);
    bytes.reset();
    if (!document) {
        sender->send(core::fail(std::string(kPrepareText)));
        return;
    }
    auto* run = new PrintRun{sender, reader, std::move(document),
                             Ref<GtkPrintOperation>::adopt(gtk_print_operation_new()), handle};
    GtkPrintOperation* op = run->operation.get();
    gtk_print_operation_set_job_name(op, title.c_str());
    gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
    gtk_print_operation_set_use_full_page(op, TRUE);
    gtk_print_operation_set_allow_async(op, TRUE);
    g_signal_connect(op, "begin-print", G_CALLBACK(on_begin_print), run);
    g_signal_connect(op, "request-page-setup", G_CALLBACK(on_request_page_setup), run);
    g_signal_connect(op, "draw-page", G_CALLBACK(on_draw_page), run);
    g_signal_connect(op, "done", G_CALLBACK(on_done), run);
    *handle = op;
    core::glib::Error error;
    GtkPrintOperationResult result =
        gtk_print_operation_run(op, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, error.out());
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        core::log::warn(
            kLog, std::string("the print panel did not open: ") + (error ? error.message() : "?"));
        sender->send(core::fail(std::string(kPrepareText)));
    }
    // Without "in progress" the operation is over already, whether or not
    // it said so through "done" (the run is still there: it goes at idle).
    if (result != GTK_PRINT_OPERATION_RESULT_IN_PROGRESS) end_print(run);
}

// The cairo PDF surface's output, gathered in memory.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<core::Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// WebKit prints one CSS pixel as this many points when the paper is as wide
// as the view's layout viewport (its shrink-to-fit starts at 1.25).
constexpr double kPrintScale = 0.8;

// A private folder the print road writes its page into; it goes with the
// last owner, whichever side that is, or when the program quits first.
struct PrintedPage {
    std::filesystem::path dir;
    // The rectangle as placed: its x and size, and where its top lies on
    // the printed page, in CSS pixels.
    Rect placed;
    ~PrintedPage() { remove(); }
    std::filesystem::path file() const { return dir / "page.pdf"; }
    // WebKit's page process writes the file, and may still be writing it
    // when the program quits: a file it adds while the folder is emptied
    // keeps the folder, so the removal is tried again.
    void remove() const {
        std::error_code ignored;
        for (int attempt = 0; attempt < 3 && std::filesystem::exists(dir, ignored); ++attempt)
            std::filesystem::remove_all(dir, ignored);
    }
};

// What the main thread hands back: the raster road's finished PDF, or the
// print road's page, which the waiting command places off the main thread.
using Captured = std::variant<core::Bytes, std::shared_ptr<PrintedPage>>;

// The layout viewport and the root element's box as the page sees them.
struct Viewport {
    double scroll_x = 0, scroll_y = 0;
    double width = 0, height = 0;  // the layout viewport, scroll bars left out
    double scroll_width = 0;       // how wide the document lays out
    double scroll_height = 0;      // and how tall
    double root_x = 0, root_y = 0;
};

}  // namespace

// Captures run one at a time on the main thread: each puts a print style
// sheet of its own on the page, and the raster road scrolls it. Main thread
// only.
struct CaptureQueue {
    std::deque<std::function<void()>> waiting;
    bool busy = false;
    // The print road's folders that may still be on disk. A capture under
    // way when the main loop ends never finishes, so its folder is removed
    // when the program quits (GtkDesktop's end).
    std::vector<std::weak_ptr<PrintedPage>> folders;

    void keep(const std::shared_ptr<PrintedPage>& printed) {
        std::erase_if(folders, [](const auto& folder) { return folder.expired(); });
        folders.push_back(printed);
    }
    void remove_folders() {
        for (const auto& folder : folders)
            if (auto printed = folder.lock()) printed->remove();
        folders.clear();
    }

    void run(std::function<void()> job) {
        if (busy) {
            waiting.push_back(std::move(job));
            return;
        }
        busy = true;
        job();
    }
    void next() {
        busy = false;
        if (waiting.empty()) return;
        auto job = std::move(waiting.front());
        waiting.pop_front();
        run(std::move(job));
    }
};

namespace {

struct CaptureRun {
    Sender<core::Result<Captured>> sender;
    Rect rect;
    Ref<WebKitWebView> view;
    std::shared_ptr<CaptureQueue> queue;
    Viewport viewport;
    // The print road.
    StyleSheet sheet;
    Ref<WebKitPrintOperation> operation;
    std::shared_ptr<PrintedPage> printed;
    std::string failure;
    // The raster road: tiles of the viewport's size, row by row.
    core::Bytes out;
    Surface pdf;
    Cairo cr;
    double tile_x = 0, tile_y = 0;

    // The sheet leaves the page before the view reference goes; the
    // operation, which WebKit may keep and signal after, forgets the run.
    ~CaptureRun() {
        if (operation) g_signal_handlers_disconnect_by_data(operation.get(), this);
        if (sheet)
            webkit_user_content_manager_remove_style_sheet(
                webkit_web_view_get_user_content_manager(view.get()), sheet.get());
    }
};

// Answers and frees the run at the next idle turn (not inside a signal of
// an object it holds), then starts the next capture.
void finish(CaptureRun* run, core::Result<Captured> result) {
    run->sender->send(std::move(result));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* run = static_cast<CaptureRun*>(data);
            auto queue = run->queue;
            delete run;
            queue->next();
            return G_SOURCE_REMOVE;
        },
        run);
}

constexpr const char* kCaptureWorld = "sorrel-capture";
// Each capture's file is written in a new folder of this name (and six
// characters more) in the temporary folder.
constexpr std::string_view kCaptureFolderPrefix = "sorrel-capture-";

// Runs `script` in a script world of our own (the page's scripts cannot
// stand in for the properties read there) and hands its numbers on.
void evaluate_numbers(CaptureRun* run, const std::string& script,
                      void (*then)(CaptureRun*, std::vector<double>)) {
    struct Call {
        CaptureRun* run;
        void (*then)(CaptureRun*, std::vector<double>);
    };
    webkit_web_view_evaluate_javascript(
        run->view.get(), script.c_str(), -1, kCaptureWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            core::glib::Error error;
            auto value = Ref<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
            std::vector<double> numbers;
            if (value && jsc_value_is_array(value.get())) {
                for (unsigned i = 0;; ++i) {
                    auto item = Ref<JSCValue>::adopt(
                        jsc_value_object_get_property_at_index(value.get(), i));
                    bool number = jsc_value_is_number(item.get());
                    if (number) numbers.push_back(jsc_value_to_double(item.get()));
                    if (!number) break;
                }
            }
            call->then(call->run, std::move(numbers));
        },
        new Call{run, then});
}

// Numbers in scripts and style sheets: a point whatever the program's
// locale, to a thousandth of a CSS pixel.
constexpr int kDecimals = 3;

// Nothing when a number cannot be written (the capture then fails).
std::optional<std::string> scroll_to(double x, double y, const char* then) {
    auto left = decimal(x, kDecimals), top = decimal(y, kDecimals);
    if (!left || !top) return std::nullopt;
    return "scrollTo({left: " + *left + ", top: " + *top + ", behavior: 'instant'}); " + then;
}

// --- The raster road: the page is drawn at twice its size for the while
// (a transform leaves its layout as it was), so each snapshot holds two
// device pixels for every one the screen has. The rectangle's part in each
// tile the view can show is scrolled into view and snapshotted alone, so no
// picture is ever larger than the view, however long the document. The
// scale and the scroll are put back after.

// How many times the screen's resolution the pictures have.
constexpr double kRasterScale = 2.0;

void raster_tile(CaptureRun* run);

void remove_sheet(CaptureRun* run) {
    if (!run->sheet) return;
    webkit_user_content_manager_remove_style_sheet(
        webkit_web_view_get_user_content_manager(run->view.get()), run->sheet.get());
    run->sheet.reset();
}

// Where the document point `at` (one axis) lies on the enlarged page: the
// root element's box is enlarged from its top-left corner `root`.
double enlarged(double at, double root) {
    return root + kRasterScale * (at - root);
}

// Puts the scale and the scroll back and answers the PDF, or `failed` when
// a tile could not be drawn.
void raster_done(CaptureRun* run, std::optional<std::string> failed = std::nullopt) {
    remove_sheet(run);
    // Back to where the page was scrolled (its own offsets, which are
    // always small enough to write).
    if (auto back = scroll_to(run->viewport.scroll_x, run->viewport.scroll_y, "[]"))
        evaluate_numbers(run, *back, [](CaptureRun*, std::vector<double>) {});
    if (failed) return finish(run, core::fail(std::move(*failed)));
    run->cr.reset();
    cairo_surface_finish(run->pdf.get());
    bool ok = cairo_surface_status(run->pdf.get()) == CAIRO_STATUS_SUCCESS && !run->out.empty();
    if (!ok) return finish(run, core::fail(std::string(kCaptureText)));
    finish(run, Captured(std::move(run->out)));
}

void on_tile_scrolled(CaptureRun* run, std::vector<double> scroll) {
    if (scroll.size() != 2) return raster_done(run, std::string(kCaptureText));
    struct Shot {
        CaptureRun* run;
        double scroll_x, scroll_y;
    };
    webkit_web_view_get_snapshot(
        run->view.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Shot> at(static_cast<Shot*>(data));
            CaptureRun* run = at->run;
            core::glib::Error error;
            Surface shot(
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
            if (!shot) {
                std::string failed(error && error.get()->message && *error.get()->message
                                       ? error.get()->message
                                       : kCaptureText);
                return raster_done(run, std::move(failed));
            }
            // Only this tile's part: where the scroll stopped short (at the
            // document's end) the rest of the tile stays blank.
            const Rect& r = run->rect;
            const Viewport& v = run->viewport;
            const double step_x = v.width / kRasterScale, step_y = v.height / kRasterScale;
            const double width = std::min(step_x, r.x + r.width - run->tile_x);
            const double height = std::min(step_y, r.y + r.height - run->tile_y);
            cairo_t* cr = run->cr.get();
            cairo_save(cr);
            cairo_rectangle(cr, run->tile_x - r.x, run->tile_y - r.y, width, height);
            cairo_clip(cr);
            // The snapshot shows the enlarged page from the scroll on, at
            // the device scale; shrunk back into document units, its pixels
            // go in at twice the screen's resolution.
            cairo_translate(cr, v.root_x - r.x, v.root_y - r.y);
            cairo_scale(cr, 1 / kRasterScale, 1 / kRasterScale);
            cairo_set_source_surface(cr, shot.get(), at->scroll_x - v.root_x,
                                     at->scroll_y - v.root_y);
            cairo_paint(cr);
            cairo_restore(cr);
            shot.reset();
            run->tile_x += step_x;
            if (run->tile_x >= r.x + r.width) {
                run->tile_x = r.x;
                run->tile_y += step_y;
            }
            if (run->tile_y >= r.y + r.height) return raster_done(run);
            raster_tile(run);
        },
        new Shot{run, scroll[0], scroll[1]});
}

void raster_tile(CaptureRun* run) {
    const Viewport& v = run->viewport;
    auto script = scroll_to(enlarged(run->tile_x, v.root_x), enlarged(run->tile_y, v.root_y),
                            "[scrollX, scrollY]");
    if (!script) return raster_done(run, std::string(kCaptureText));
    evaluate_numbers(run, *script, on_tile_scrolled);
}

void raster_road(CaptureRun* run) {
    const Rect& r = run->rect;
    if (!(run->viewport.width > 0 && run->viewport.height > 0)) {
        run->viewport.width = gtk_widget_get_allocated_width(GTK_WIDGET(run->view.get()));
        run->viewport.height = gtk_widget_get_allocated_height(GTK_WIDGET(run->view.get()));
    }
    const auto scale = decimal(kRasterScale, kDecimals);
    if (!(run->viewport.width > 0 && run->viewport.height > 0) || !scale)
        return finish(run, core::fail(std::string(kCaptureText)));
    const std::string css =
        "html { transform: scale(" + *scale + ") !important; transform-origin: 0 0 !important; }";
    run->sheet.reset(webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
    webkit_user_content_manager_add_style_sheet(
        webkit_web_view_get_user_content_manager(run->view.get()), run->sheet.get());
    run->pdf.reset(cairo_pdf_surface_create_for_stream(append, &run->out, r.width, r.height));
    run->cr.reset(cairo_create(run->pdf.get()));
    run->tile_x = r.x;
    run->tile_y = r.y;
    raster_tile(run);
}

// --- The print road: WebKit prints the document on one page as wide as the
// view's layout viewport and taller than the whole document, so the print
// layout has no page break anywhere and lays out as the screen did (a break would move content: the
// print layout keeps lines whole and drops margins at breaks). A print-only
// user style sheet clips the root element to the rectangle, which leaves
// WebKit nothing to draw outside it (what crosses its edge is cut there).
// WebKit still walks everything that lies on the paper, clipped or not, and
// on a long document that walk is most of a capture's time; so the same
// sheet moves the document along the paper until the shorter of its two
// sides, the part above the rectangle or the part below, is all that stays
// on it: the rectangle goes to the paper's top with what follows it, or to
// its foot with what precedes it.

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    static_cast<CaptureRun*>(data)->failure = error && error->message ? error->message : "?";
}

// WebKit may report one operation's end more than once (a print that draws
// no page fails, then finishes twice): the first report ends the print road
// and the operation is not heard again.
void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
    auto* run = static_cast<CaptureRun*>(data);
    g_signal_handlers_disconnect_by_data(operation, run);
    remove_sheet(run);
    std::error_code ec;
    if (run->failure.empty() && std::filesystem::file_size(run->printed->file(), ec) > 0 && !ec)
        return finish(run, Captured(std::move(run->printed)));
    core::log::warn(kLog, "printing the page failed, capturing its pixels instead: " +
                              (run->failure.empty() ? std::string("no output") : run->failure));
    run->printed.reset();
    raster_road(run);
}

// A folder's name however it is spelled: "/tmp/x/", "/tmp/x//" and
// "/tmp/./x" all name "/tmp/x". Names only; no file is looked at.
std::filesystem::path folder_name(const std::filesystem::path& folder) {
    std::filesystem::path name = folder.lexically_normal();
    if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();
    return name;
}

// Whether `uri` names a file in one of the capture folders print_road makes
// in the temporary folder, whose name comes from the environment as written.
bool in_a_capture_folder(const char* uri) {
    core::glib::Freed<gchar> file(g_filename_from_uri(uri, nullptr, nullptr));
    if (!file) return false;
    const std::filesystem::path folder =
        folder_name(std::filesystem::path(file.get()).parent_path());
    return folder.parent_path() == folder_name(g_get_tmp_dir()) &&
           folder.filename().string().starts_with(kCaptureFolderPrefix);
}

// The print sheet for `r` with its top put at `top` of the paper, or
// nothing when one of its numbers cannot be written.
std::optional<std::string> print_sheet(const Rect& r, const Viewport& v, double top) {
    const double left = r.x - v.root_x, high = r.y - v.root_y;
    std::string polygon;
    for (auto [x, y] : {std::pair{left, high},
                        {left + r.width, high},
                        {left + r.width, high + r.height},
                        {left, high + r.height}}) {
        auto px = decimal(x, kDecimals), py = decimal(y, kDecimals);
        if (!px || !py) return std::nullopt;
        polygon += (polygon.empty() ? "" : ", ") + *px + "px " + *py + "px";
    }
    auto shift = decimal(top - r.y, kDecimals);
    if (!shift) return std::nullopt;
    return "@media print { html { clip-path: polygon(" + polygon +
           ") !important; transform: translateY(" + *shift +
           "px) !important; -webkit-print-color-adjust: exact !important; } }";
}

// False when the page could not be given to WebKit (the raster road then
// draws it); true when the print road answers, or has answered already.
bool print_road(CaptureRun* run) {
    const Rect& r = run->rect;
    const Viewport& v = run->viewport;
    // The paper runs a screen past the document's end, so its one page has
    // no break at all: a break near the rectangle (a box crossing it by a
    // fraction of a pixel) made WebKit move the page's content.
    const double paper_height = std::max(v.scroll_height, r.y + r.height) + v.height;
    const bool at_foot = r.y < v.scroll_height - (r.y + r.height);
    const double top = at_foot ? paper_height - r.height : 0;
    const auto css = print_sheet(r, v, top);
    if (!css) {
        finish(run, core::fail(std::string(kCaptureText)));
        return true;
    }
    core::glib::Freed<gchar> made(
        g_dir_make_tmp((std::string(kCaptureFolderPrefix) + "XXXXXX").c_str(), nullptr));
    if (!made) return false;
    run->printed = std::make_shared<PrintedPage>();
    run->printed->dir = made.get();
    run->printed->placed = {r.x, top, r.width, r.height};
    run->queue->keep(run->printed);
    run->sheet.reset(webkit_user_style_sheet_new(css->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
    webkit_user_content_manager_add_style_sheet(
        webkit_web_view_get_user_content_manager(run->view.get()), run->sheet.get());

    auto owned_settings = Ref<GtkPrintSettings>::adopt(gtk_print_settings_new());
    GtkPrintSettings* settings = owned_settings.get();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    core::glib::Freed<gchar> uri(g_filename_to_uri(run->printed->file().c_str(), nullptr, nullptr));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
    GtkPageRange first{0, 0};
    gtk_print_settings_set_page_ranges(settings, &first, 1);
    core::glib::Owned<GtkPaperSize, gtk_paper_size_free> paper(
        gtk_paper_size_new_custom("sorrel-capture", "sorrel-capture", v.width * kPrintScale,
                                  paper_height * kPrintScale, GTK_UNIT_POINTS));
    auto owned_setup = Ref<GtkPageSetup>::adopt(gtk_page_setup_new());
    GtkPageSetup* setup = owned_setup.get();
    gtk_page_setup_set_paper_size(setup, paper.get());
    gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
    run->operation = Ref<WebKitPrintOperation>::adopt(webkit_print_operation_new(run->view.get()));
    WebKitPrintOperation* operation = run->operation.get();
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, setup);
    g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), run);
    g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), run);
    webkit_print_operation_print(operation);
    return true;
}

// What of `asked` is drawn, as a rectangle with the same top-left corner:
// past the document's end (when it is known) there is nothing to draw, so
// the far edges stop there; then no side may exceed kMaxExtent. Nothing
// when the rectangle misses the document or is still beyond the bound.
// Both roads draw what this answers.
std::optional<Rect> drawn_part(Rect asked, const Viewport* document) {
    if (document) {
        const double width = document->scroll_width, height = document->scroll_height;
        if (!(asked.x < width && asked.x + asked.width > 0 && asked.y < height &&
              asked.y + asked.height > 0))
            return std::nullopt;
        asked.width = std::min(asked.width, width - asked.x);
        asked.height = std::min(asked.height, height - asked.y);
    }
    if (!(asked.width > 0 && asked.height > 0 && asked.width <= kMaxExtent &&
          asked.height <= kMaxExtent))
        return std::nullopt;
    return asked;
}

// The print road draws the rectangle when the document lays out as wide as
// the view: a wider one would be shrunk to the paper, off the screen's
// scale. Then, or when printing fails, the raster road draws it.
void on_viewport(CaptureRun* run, std::vector<double> n) {
    const bool measured = n.size() == 8;
    if (measured) run->viewport = {n[0], n[1], n[4], n[5], n[6], n[7], n[2], n[3]};
    const auto drawn = drawn_part(run->rect, measured ? &run->viewport : nullptr);
    if (!drawn) {
        core::log::warn(kLog,
                        "the rectangle to capture lies outside the document or beyond "
                        "the largest page");
        return finish(run, core::fail(std::string(kCaptureText)));
    }
    run->rect = *drawn;
    bool printable =
        measured && run->viewport.width > 0 && run->viewport.scroll_width <= run->viewport.width;
    if (!printable || !print_road(run)) raster_road(run);
}

constexpr const char* kViewportScript =
    "(() => { const root = document.documentElement, box = root.getBoundingClientRect();"
    " return [scrollX, scrollY, box.left + scrollX, box.top + scrollY,"
    " root.clientWidth, root.clientHeight, root.scrollWidth, root.scrollHeight]; })()";

}  // namespace

GtkDesktop::GtkDesktop(std::function<GtkWindow*()> window, std::function<WebKitWebView*()> view)
    : window_(std::move(window)),
      view_(std::move(view)),
      captures_(std::make_shared<CaptureQueue>()) {}

GtkDesktop::~GtkDesktop() {
    core::main_thread::assert_current("GtkDesktop::~GtkDesktop");
    captures_->remove_folders();
}

std::optional<std::string> GtkDesktop::unavailable() const {
    return std::nullopt;
}

core::Status GtkDesktop::print(core::Bytes pdf, std::string title, std::stop_token stop) {
    if (core::main_thread::is_current()) return core::fail(std::string(kNoPanelText));
    // Loading the engine maps a score of libraries: here, not on the main
    // thread (the merge before a print has mostly loaded it already).
    engine::get();
    core::OneShot<core::Status> slot;
    auto sender = std::make_shared<core::OneShot<core::Status>::Sender>(slot.sender());
    auto shared_pdf = std::make_shared<core::Bytes>(std::move(pdf));
    auto handle = std::make_shared<GtkPrintOperation*>(nullptr);
    core::main_thread::post(
        [window = window_, shared_pdf, title, sender = std::move(sender), handle] {
            GtkWindow* parent = window();
            if (!parent) {
                sender->send(core::fail(core::Error::Kind::not_found, kNoWindow));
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
    if (!result) return core::fail(core::Error::Kind::cancelled, std::string(kNoPanelText));
    return *result;
}

core::Result<core::Bytes> GtkDesktop::capture(const Rect& rect, std::stop_token stop) {
    if (core::main_thread::is_current()) return core::fail(std::string(kCaptureText));
    core::OneShot<core::Result<Captured>> slot;
    auto sender = std::make_shared<core::OneShot<core::Result<Captured>>::Sender>(slot.sender());
    core::main_thread::post([view = view_, queue = captures_, rect, sender = std::move(sender)] {
        queue->run([view, queue, rect, sender] {
            WebKitWebView* web = view();
            if (!web) {
                sender->send(core::fail(core::Error::Kind::not_found, kNoWebview));
                return queue->next();
            }
            auto* run = new CaptureRun{sender, rect, Ref<WebKitWebView>::share(web), queue};
            evaluate_numbers(run, kViewportScript, on_viewport);
        });
    });
    auto result = slot.wait(stop);
    if (!result) return core::fail(core::Error::Kind::cancelled, std::string(kCaptureText));
    if (!*result) return std::unexpected(std::move(result->error()));
    if (auto* printed = std::get_if<std::shared_ptr<PrintedPage>>(&**result))
        return engine::place_printed((*printed)->file(), (*printed)->placed, kPrintScale);
    return std::move(std::get<core::Bytes>(**result));
}

}  // namespace print

// GTK's file printer hands every file it writes to the desktop's list of
// recently used files, which every program of the user shares; a capture's
// file is a passing temporary one (up to one per page, deleted once read).
// Once GTK's list holds an entry, the list is due to be written: only writing
// all of it out settles the change, a quarter of a second on. Taking the entry
// out before that write still rewrites the user's file (or makes one where
// there was none), and taking it out after leaves it there for a process that
// ends in between. So the capture's file is refused where the printer asks
// for it to be added, and the list and its file stay as they were; every other
// file goes on to GTK. This definition is the one the print modules GTK loads
// reach, as symbol lookup starts at the program; RTLD_NEXT reaches GTK's own.
// Main thread, as all of GTK.
extern "C" gboolean gtk_recent_manager_add_item(GtkRecentManager* manager, const gchar* uri) {
    core::main_thread::assert_current("adding to the recently used files");
    using Add = gboolean (*)(GtkRecentManager*, const gchar*);
    static const auto gtks = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "gtk_recent_manager_add_item"));
    if (uri && print::in_a_capture_folder(uri)) return TRUE;
    return gtks ? gtks(manager, uri) : FALSE;
}
