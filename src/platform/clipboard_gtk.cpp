/*
 * Bridges callers on other threads to GTK's clipboard, which is used on the main thread only. A
 * read goes through ask: a task posted to the main thread starts a GTK request, the request's
 * callback sends the answer, and the calling thread waits for it up to a limit. A write hands GTK
 * an Offer, from which GTK fetches bytes later, whenever some program asks for a form. Apart from
 * both, a signal handler counts changes of owner.
 */
#include "platform/clipboard_gtk.hpp"

#include <gtk/gtk.h>

#include <functional>

#include "core/gobject.hpp"
#include "core/log.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"

namespace platform {
namespace {

namespace glib = core::glib;

constexpr std::string_view kLog = "platform::clipboard";

using Kind = core::Error::Kind;

// Also the answer when a read is asked on the main thread, or when the wait ends early without a
// value.
const core::Error kBusy =
    core::Error::make(Kind::timed_out, "the clipboard's owner did not answer");
const core::Error kEmpty = core::Error::make(Kind::not_found, "nothing in that form");
const core::Error kNoDisplay = core::Error::text("no display to reach the clipboard on");

::GtkClipboard* system_clipboard() {
    // Null without a display. ask checks this on the main thread just before it runs `start`,
    // which is why the request lambdas below use the result unchecked.
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

template <class T>
using Reply = ClipboardResult<T>;
template <class T>
using SharedSender = std::shared_ptr<typename core::OneShot<Reply<T>>::Sender>;

// Runs `start` on the main thread with a sender for the answer and waits at
// most `wait` for it; no answer in time is busy.
template <class T>
Reply<T> ask(std::chrono::milliseconds wait, std::stop_token stop,
             std::function<void(SharedSender<T>)> start) {
    // The posted task needs the main thread to run; waiting for it there would block the very
    // thread that has to answer.
    if (core::main_thread::is_current()) {
        core::log::error(kLog, "a clipboard read was asked on the main thread; refused");
        return std::unexpected(kBusy);
    }
    core::OneShot<Reply<T>> slot;
    auto sender = std::make_shared<typename core::OneShot<Reply<T>>::Sender>(slot.sender());
    core::main_thread::post([start = std::move(start), sender]() mutable {
        if (!system_clipboard()) {
            sender->send(std::unexpected(kNoDisplay));
            return;
        }
        start(std::move(sender));
    });
    // Gives up this thread's share, so the sender lives only as long as the posted task and the
    // GTK request that takes it over. That request may still answer after this function has
    // returned.
    sender.reset();
    auto got =
        core::run_within(stop, wait, [&](std::stop_token limited) { return slot.wait(limited); });
    if (!got.value) return std::unexpected(kBusy);
    return std::move(*got.value);
}

// GTK's callbacks take one pointer: a boxed sender, freed by the callback.
template <class T>
gpointer box(SharedSender<T> sender) {
    // Each box needs exactly one unbox with the same T: the pointer carries no type, and a second
    // unbox would delete twice. GTK calls a request's callback once, which keeps the pair matched.
    return new SharedSender<T>(std::move(sender));
}
template <class T>
SharedSender<T> unbox(gpointer data) {
    auto* boxed = static_cast<SharedSender<T>*>(data);
    SharedSender<T> sender = std::move(*boxed);
    delete boxed;
    return sender;
}

core::Bytes bytes_of(GtkSelectionData* data) {
    if (!data) return {};
    gint length = gtk_selection_data_get_length(data);
    const guchar* p = gtk_selection_data_get_data(data);
    // GTK reports a failed conversion as a negative length. Here it looks the same as empty
    // content, so data() tests for it before calling.
    if (length <= 0 || !p) return {};
    return core::Bytes(p, p + length);
}

// HTML from browsers may come as UTF-16 with a byte-order mark.
std::optional<std::string> html_text(const core::Bytes& bytes) {
    std::string_view raw = core::as_text(bytes);
    if (raw.size() >= 2 &&
        ((raw[0] == '\xff' && raw[1] == '\xfe') || (raw[0] == '\xfe' && raw[1] == '\xff'))) {
        gsize written = 0;
        // The "UTF-16" converter takes the byte order from the mark: FF FE 41 00 becomes "A". The
        // result's length comes from `written`, so a NUL inside it does not cut the text short.
        glib::Freed<gchar> utf8(g_convert(raw.data(), static_cast<gssize>(raw.size()), "UTF-8",
                                          "UTF-16", nullptr, &written, nullptr));
        if (!utf8) return std::nullopt;
        return std::string(utf8.get(), written);
    }
    if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) return std::nullopt;
    return std::string(raw);
}

// What a write offers; freed by GTK when the clipboard changes owner.
struct Offer {
    // The index of a form is the `info` number its targets are registered with, so the order must
    // stay fixed once offered.
    std::vector<ClipboardForm> forms;
};

}  // namespace

GtkClipboard::GtkClipboard() : count_(std::make_shared<std::atomic<std::int64_t>>(0)) {
    core::main_thread::assert_current("platform::GtkClipboard");
    if (::GtkClipboard* clipboard = system_clipboard()) {
        // The handler owns a reference to the counter, boxed because GTK passes one pointer, and
        // the destroy notify deletes the box when the handler goes. The destructor disconnects
        // only on the main thread; elsewhere the handler stays connected, and its reference keeps
        // the counter alive after this object is gone.
        handler_ = g_signal_connect_data(
            clipboard, "owner-change", G_CALLBACK(+[](::GtkClipboard*, GdkEvent*, gpointer data) {
                ++*static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data)->get();
            }),
            new std::shared_ptr<std::atomic<std::int64_t>>(count_),
            +[](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data);
            },
            GConnectFlags(0));
    }
}

GtkClipboard::~GtkClipboard() {
    if (handler_ && core::main_thread::is_current())
        if (::GtkClipboard* clipboard = system_clipboard())
            g_signal_handler_disconnect(clipboard, handler_);
}

ClipboardResult<void> GtkClipboard::open(std::chrono::milliseconds wait, std::stop_token stop) {
    // No owner is asked: success means that the main loop ran the task in time and that a display
    // exists. The bool only gives ask a value to carry.
    auto reached =
        ask<bool>(wait, std::move(stop), [](SharedSender<bool> sender) { sender->send(true); });
    if (!reached) return std::unexpected(reached.error());
    return {};
}

ClipboardResult<std::string> GtkClipboard::text(std::chrono::milliseconds wait,
                                                std::stop_token stop) {
    return ask<std::string>(wait, std::move(stop), [](SharedSender<std::string> sender) {
        gtk_clipboard_request_text(
            system_clipboard(),
            [](::GtkClipboard*, const gchar* text, gpointer data) {
                auto s = unbox<std::string>(data);
                // GTK passes null when it got no text. An empty string is still an answer and is
                // sent as one.
                if (text)
                    s->send(std::string(text));
                else
                    s->send(std::unexpected(kEmpty));
            },
            box<std::string>(std::move(sender)));
    });
}

ClipboardResult<std::string> GtkClipboard::html(std::chrono::milliseconds wait,
                                                std::stop_token stop) {
    auto bytes = data("text/html", wait, std::move(stop));
    if (!bytes) return std::unexpected(bytes.error());
    // Decoding happens on the calling thread, after the wait. Bytes that arrive but do not decode
    // get their own message, distinct from the not_found of a missing form.
    auto text = html_text(*bytes);
    if (!text) return core::fail("the HTML is not text");
    return std::move(*text);
}

ClipboardResult<std::vector<std::string>> GtkClipboard::targets(std::chrono::milliseconds wait,
                                                                std::stop_token stop) {
    using T = std::vector<std::string>;
    return ask<T>(wait, std::move(stop), [](SharedSender<T> sender) {
        gtk_clipboard_request_targets(
            system_clipboard(),
            [](::GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
                auto s = unbox<T>(data);
                T names;
                // Null atoms, GTK's sign that the request gave nothing, end the loop at once: the
                // caller gets an empty list, not an error.
                for (gint i = 0; atoms && i < n; ++i) {
                    glib::Freed<gchar> name(gdk_atom_name(atoms[i]));
                    if (name) names.emplace_back(name.get());
                }
                s->send(std::move(names));
            },
            box<T>(std::move(sender)));
    });
}

ClipboardResult<core::Bytes> GtkClipboard::data(const std::string& target,
                                                std::chrono::milliseconds wait,
                                                std::stop_token stop) {
    // The name is captured by copy because the task may run after a caller whose wait ran out has
    // left, taking its string along.
    return ask<core::Bytes>(wait, std::move(stop), [target](SharedSender<core::Bytes> sender) {
        gtk_clipboard_request_contents(
            system_clipboard(), gdk_atom_intern(target.c_str(), FALSE),
            [](::GtkClipboard*, GtkSelectionData* data, gpointer p) {
                auto s = unbox<core::Bytes>(p);
                // A length of -1 is a form the owner did not deliver; 0 is a success with no
                // bytes.
                if (!data || gtk_selection_data_get_length(data) < 0)
                    s->send(std::unexpected(kEmpty));
                else
                    s->send(bytes_of(data));
            },
            box<core::Bytes>(std::move(sender)));
    });
}

std::optional<std::string> GtkClipboard::write(std::vector<ClipboardForm> forms,
                                               std::stop_token stop) {
    auto work = [forms = std::move(forms)]() mutable -> std::optional<std::string> {
        ::GtkClipboard* clipboard = system_clipboard();
        if (!clipboard) return kNoDisplay.message;
        glib::Owned<GtkTargetList, gtk_target_list_unref> owned_list(
            gtk_target_list_new(nullptr, 0));
        GtkTargetList* list = owned_list.get();
        for (std::size_t i = 0; i < forms.size(); ++i) {
            // Ties targets to their form: with html first and text second, text/html gets 0 and
            // each plain-text target gets 1. The callback that supplies the bytes finds the form
            // by this number.
            auto info = static_cast<guint>(i);
            switch (forms[i].kind) {
                case ClipboardForm::Kind::html:
                    gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, info);
                    break;
                case ClipboardForm::Kind::text:
                    gtk_target_list_add_text_targets(list, info);
                    break;
                case ClipboardForm::Kind::png:
                    gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, info);
                    break;
            }
        }
        // The table GTK builds from the list, freed with its own count.
        struct TargetTable {
            // Must be declared before `entries`: members are initialised in this order, and the
            // initialiser of `entries` writes the count into `n`. The other way round, the 0 would
            // overwrite it.
            gint n = 0;
            GtkTargetEntry* entries = nullptr;
            explicit TargetTable(GtkTargetList* from)
                : entries(gtk_target_table_new_from_list(from, &n)) {}
            TargetTable(const TargetTable&) = delete;
            TargetTable& operator=(const TargetTable&) = delete;
            ~TargetTable() { gtk_target_table_free(entries, n); }
        } table(list);
        GtkTargetEntry* targets = table.entries;
        gint n = table.n;
        auto* offer = new Offer{std::move(forms)};
        gboolean taken = gtk_clipboard_set_with_data(
            clipboard, targets, static_cast<guint>(n),
            [](::GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
                auto* o = static_cast<Offer*>(p);
                // Returning without setting data leaves the request unanswered, which the asking
                // program sees as a failed conversion.
                if (info >= o->forms.size()) return;
                const ClipboardForm& form = o->forms[info];
                static const guchar kNothing[1] = {0};
                // An empty vector may give a null pointer; this way GTK gets a real one together
                // with length 0.
                const guchar* bytes = form.bytes.empty() ? kNothing : form.bytes.data();
                auto length = static_cast<gint>(form.bytes.size());
                // Text is encoded for whichever text target was asked, while the other forms go
                // out unchanged as units of 8 bits.
                if (form.kind == ClipboardForm::Kind::text)
                    gtk_selection_data_set_text(data, reinterpret_cast<const gchar*>(bytes),
                                                length);
                else
                    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes,
                                           length);
            },
            [](::GtkClipboard*, gpointer p) { delete static_cast<Offer*>(p); }, offer);
        // Once accepted, the offer belongs to GTK, whose clear callback deletes it. After a
        // refusal GTK calls neither callback, so it is deleted here.
        if (!taken) {
            delete offer;
            return std::string("the clipboard refused the content");
        }
        // A clipboard manager, where one runs, keeps the content after the
        // program ends; without one this returns at once.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        // Has to follow the call above, which marks what may be stored; null with 0 stands for
        // every target.
        gtk_clipboard_store(clipboard);
        return std::nullopt;
    };
    // Run in place here, since waiting for a posted task would block the main thread on itself.
    if (core::main_thread::is_current()) return work();
    auto done = core::main_thread::call<std::optional<std::string>>(std::move(work), stop);
    if (!done) return std::string("the clipboard write was cancelled");
    return std::move(*done);
}

}  // namespace platform
