/*
 * Shows GTK file choosers on the main thread while the calling task waits on a one-shot channel.
 * Each dialog method passes a build function to a shared runner, which posts it to the main
 * thread; the build function makes the chooser and connects a response handler that sends the
 * answer and destroys the chooser. A shared session ties the two sides together: the handlers own
 * it, so when a chooser goes away without an answer, the session and its sender go too and the
 * wait ends. Both save dialogs share one accept step, which asks before an existing file is
 * replaced.
 */
#include "platform/dialogs_gtk.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <utility>

#include "core/gobject.hpp"
#include "core/log.hpp"
#include "core/main_thread.hpp"
#include "core/path_parts.hpp"
#include "core/runtime.hpp"
#include "platform/save_panel.hpp"

namespace platform {
namespace {

namespace glib = core::glib;

constexpr std::string_view kLog = "platform::dialogs";
// No display to show a chooser on.
constexpr const char* kNoPanelText =
    "시스템이 파일 창을 띄우지 못했습니다. 앱을 껐다 켠 뒤 시도해 주세요.";

// One dialog run: the sending end of the waiting task's channel and the
// chooser (main thread only). The chooser's signal handlers keep it alive.
template <class T>
struct Session {
    explicit Session(typename core::OneShot<T>::Sender s) : sender(std::move(s)) {}
    typename core::OneShot<T>::Sender sender;
    // Null until the build function has returned, and null again once the chooser has been taken
    // for destruction. It is set in time for a response, since those arrive from the main loop
    // later.
    GtkWidget* dialog = nullptr;
};

// Main thread only. The caller must hold a reference to the session, because destroying the dialog
// releases the one kept by its handler.
template <class T>
void finish(Session<T>& session, T value) {
    // The answer is sent before the dialog is destroyed, so it is in the channel before the sender
    // can go away. Clearing the pointer with exchange keeps a later stop from destroying the same
    // widget again.
    session.sender.send(std::move(value));
    if (GtkWidget* dialog = std::exchange(session.dialog, nullptr)) gtk_widget_destroy(dialog);
}

// Shows what `build` makes on the main thread and waits for its answer.
// `build` answers the chooser it showed (nullptr after it sent an answer).
template <class T>
std::optional<T> run_on_main(std::function<GtkWidget*(std::shared_ptr<Session<T>>)> build,
                             std::stop_token stop) {
    // Waiting here would block the very loop that has to show the dialog and deliver its response.
    if (core::main_thread::is_current()) {
        core::log::error(kLog, "a dialog was requested on the main thread; refused");
        return std::nullopt;
    }
    core::OneShot<T> slot;
    auto session = std::make_shared<Session<T>>(slot.sender());
    std::weak_ptr<Session<T>> weak = session;
    // The task owns `build` and one reference to the session. That reference goes with the task,
    // after which only handlers connected by `build` keep the session.
    core::main_thread::post([build = std::move(build), session]() mutable {
        try {
            session->dialog = build(session);
        } catch (const std::exception& e) {
            // Logged here so that the exception does not travel out into the main loop.
            core::log::error(kLog, std::string("dialog failed: ") + e.what());
        }
    });
    // The waiting task must not keep a reference of its own: the sender would then outlive a
    // chooser closed without an answer, and the channel would stay open.
    session.reset();
    // Closing the chooser drops the last reference to the session, whose
    // sender then closes the channel.
    std::stop_callback on_stop(stop, [weak] {
        // A stop callback runs on whichever thread requests the stop, or right here if it was
        // requested earlier, while GTK may be touched only on the main thread, so the closing is
        // posted as well. The weak pointer keeps this callback from holding the channel open; when
        // the session has already ended, nothing is done.
        core::main_thread::post([weak] {
            if (auto s = weak.lock())
                if (GtkWidget* dialog = std::exchange(s->dialog, nullptr))
                    gtk_widget_destroy(dialog);
        });
    });
    return slot.wait(stop);
}

// Connects `fn` to the dialog's "response"; `fn` lives as long as the handler.
void on_response(GtkWidget* dialog, std::function<void(int)> fn) {
    using Fn = std::function<void(int)>;
    // The function is moved to the heap and deleted with the closure. GLib holds a closure while
    // it runs, so a handler may destroy its own dialog and still use its captures until it
    // returns.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
            try {
                (*static_cast<Fn*>(data))(response);
            } catch (const std::exception& e) {
                // An exception must not pass through GTK's C frames, so it stops here.
                core::log::error(kLog, std::string("dialog response failed: ") + e.what());
            }
        }),
        new Fn(std::move(fn)), +[](gpointer data, GClosure*) { delete static_cast<Fn*>(data); },
        GConnectFlags(0));
}

// A glob that matches the extension in any ASCII case; "*" matches every file.
std::string extension_glob(std::string_view extension) {
    // Handled apart, because "*." in front would leave out files whose names have no dot.
    if (extension == "*") return "*";
    std::string out = "*.";
    // For "jp2" the result is "*.[jJ][pP]2": letters become a pair of cases, and the digit is
    // copied as it is.
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            out += '[';
            out += g_ascii_tolower(c);
            out += g_ascii_toupper(c);
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == '\\') {
            // Inside brackets a "*" or "?" stands for itself, so the extension "a?" becomes
            // "*.[aA][?]" and does not match "x.ab".
            out += '[';
            out += c;
            out += ']';
        } else {
            // Bytes outside ASCII also come this way unchanged, so their case has to match
            // exactly.
            out += c;
        }
    }
    return out;
}

// Returns a floating reference that the chooser takes over when the filter is added or set, so
// callers do not release it. With no extensions the filter has no rule and lets no file through.
GtkFileFilter* make_filter(const std::string& name, const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions)
        gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
    return filter;
}

GtkWidget* new_chooser(GtkFileChooserAction action, const char* title, const char* accept) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, nullptr, action, "취소(_C)", GTK_RESPONSE_CANCEL, accept,
                                    GTK_RESPONSE_ACCEPT, nullptr);
    // The chooser has no parent window, so modality is what keeps the user from working in the
    // program's other windows meanwhile.
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Makes Enter act as the accept button; the handlers below test for this same response value.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    return dialog;
}

ChosenItem chosen_of(GFile* file) {
    // GTK gives null when the file has no local path, and the URI is used then. Both strings are
    // allocated by GLib and are copied into the item before they are freed.
    if (glib::Freed<char> path(g_file_get_path(file)); path) return ChosenItem{path.get(), false};
    glib::Freed<char> uri(g_file_get_uri(file));
    return ChosenItem{uri ? uri.get() : "", true};
}

std::vector<ChosenItem> chosen_items(GtkFileChooser* chooser) {
    std::vector<ChosenItem> out;
    // GTK hands over both the list and a reference to each file in it, and `files` takes them.
    glib::ObjectList files(gtk_file_chooser_get_files(chooser));
    for (GSList* it = files.get(); it; it = it->next) out.push_back(chosen_of(G_FILE(it->data)));
    return out;
}

// Order matters: GTK makes the first filter added to a chooser the active one.
void add_filters(GtkWidget* dialog, const DialogRequest& request) {
    for (const auto& f : request.filters)
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), make_filter(f.name, f.extensions));
}

bool path_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing and leads to the question. Any failure, not only a missing file, counts as not
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Asks whether to replace `path`; calls `yes` only when the user agrees. The
// chooser stays open otherwise, so the user can pick another name.
void confirm_replace(GtkWidget* chooser, const std::string& path, std::function<void()> yes) {
    // Falls back to the whole path when no file name can be taken from it. The name is passed as
    // an argument for %s, so a percent sign in it is shown as typed.
    auto name = core::file_name(path).value_or(path);
    // Destroyed together with its parent, so a stop that closes the chooser also closes this
    // question and releases the session reference held inside `yes`.
    GtkWidget* ask = gtk_message_dialog_new(
        GTK_WINDOW(chooser), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "“%s” 파일이 이미 있습니다. 바꾸시겠습니까?",
        name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask),
                                             "바꾸면 지금 있는 파일의 내용을 덮어씁니다.");
    gtk_dialog_add_buttons(GTK_DIALOG(ask), "취소(_C)", GTK_RESPONSE_CANCEL, "바꾸기(_R)",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(ask, kReplaceConfirmName);
    on_response(ask, [ask, yes = std::move(yes)](int response) {
        // The question goes first, because `yes` finishes the session and destroys the chooser
        // that is its parent. Closing the question in any way other than the accept button also
        // ends here, without calling `yes`.
        gtk_widget_destroy(ask);
        if (response == GTK_RESPONSE_ACCEPT) yes();
    });
    gtk_widget_show_all(ask);
}

// The save choosers' accept step: the format's extension is added first, then
// an existing file is offered for replacement, then `done` gets the path.
void accept_save(GtkWidget* dialog, std::string_view extension,
                 std::function<void(std::filesystem::path)> done) {
    glib::Freed<char> filename(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (!filename) return;  // nothing usable typed yet: the chooser stays open
    // The extension has to be settled before the check for an existing file. If "report" is typed
    // with the extension "txt", the file to ask about is "report.txt", not "report".
    std::filesystem::path path = with_format_extension(filename.get(), extension);
    if (path_exists(path.native())) {
        // This function returns before the user answers, so `done` and the path are copied into
        // the callback.
        confirm_replace(dialog, path.native(), [done, path] { done(path); });
        return;
    }
    done(path);
}

// The open and folder choosers: what the user chose, nothing when cancelled
// or stopped. `multiple` lets the user pick more than one.
std::vector<ChosenItem> choose_items(const DialogRequest& request, GtkFileChooserAction action,
                                     const char* accept, bool multiple, std::stop_token stop) {
    using T = std::vector<ChosenItem>;
    // Everything the build function needs is captured by value. After a stop the calling task may
    // return before the posted work has run, and a reference to its request would then dangle.
    auto answer = run_on_main<T>(
        [request, action, accept, multiple](std::shared_ptr<Session<T>> session) -> GtkWidget* {
            GtkWidget* dialog = new_chooser(action, nullptr, accept);
            if (multiple) gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
            add_filters(dialog, request);
            on_response(dialog, [session, dialog](int response) {
                // Stays empty for any response but accept, so cancelling and closing the window
                // give the same answer as choosing nothing.
                T chosen;
                if (response == GTK_RESPONSE_ACCEPT)
                    chosen = chosen_items(GTK_FILE_CHOOSER(dialog));
                finish(*session, std::move(chosen));
            });
            gtk_widget_show(dialog);
            return dialog;
        },
        stop);
    // No answer at all, after a stop or a refusal on the main thread, also becomes an empty list.
    return answer ? std::move(*answer) : T{};
}

// Used with single-selection choosers, where the list holds one item at most; an empty list turns
// into nullopt.
std::optional<ChosenItem> first_of(std::vector<ChosenItem> items) {
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

// The local paths a chooser answered, in its order.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    // Items known only by URI are left out, so the result can be empty even though the user
    // accepted.
    std::vector<std::filesystem::path> paths;
    for (auto& item : chosen_items(chooser))
        if (!item.is_uri) paths.emplace_back(std::move(item.value));
    return paths;
}

// The picture panel's boxes and the rule that enables them; lives as long as
// the chooser (the boxes are its children).
struct OptionBoxes {
    // Plain pointers without a reference: the widgets belong to the chooser. Since their handlers
    // own this object, owning them back would make a cycle that is never freed. Positions match
    // the request's boxes, which is what the rule's input and output are indexed by.
    std::vector<GtkWidget*> buttons;
    std::function<std::vector<bool>(const std::vector<bool>&)> rule;

    // Reads the widgets, so it has to run before the chooser is destroyed. Disabled boxes report
    // their check mark too.
    std::vector<bool> checked() const {
        std::vector<bool> out;
        for (GtkWidget* b : buttons)
            out.push_back(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)));
        return out;
    }
    // Changes only whether boxes can be clicked, never their check marks, so it does not set off
    // "toggled" again. Without a rule all boxes stay enabled, and an answer shorter than the list
    // leaves the remaining boxes as they are.
    void apply() const {
        if (!rule) return;
        auto enabled = rule(checked());
        for (std::size_t i = 0; i < buttons.size() && i < enabled.size(); ++i)
            gtk_widget_set_sensitive(buttons[i], enabled[i]);
    }
};

// Three columns of boxes, each stacked in index order.
GtkWidget* option_grid(const std::vector<OptionBox>& boxes, std::shared_ptr<OptionBoxes> state) {
    // Fills state->buttons while it builds the widgets, so `state` has to arrive with that list
    // empty for the positions to match `boxes`.
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    gtk_widget_set_margin_top(columns, 12);
    gtk_widget_set_margin_bottom(columns, 12);
    gtk_widget_set_margin_start(columns, 20);
    gtk_widget_set_margin_end(columns, 20);
    gtk_widget_set_size_request(columns, 320, -1);
    std::vector<GtkWidget*> stacks;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        // A negative column is treated as 0, since the cast alone would turn it into a huge index.
        auto column = static_cast<std::size_t>(std::max(boxes[i].column, 0));
        // Creates any columns missing to the left as well. If the first box asks for column 2,
        // stacks 0, 1 and 2 are made now, and a later box for column 0 still lands in the leftmost
        // one.
        while (stacks.size() <= column) {
            GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
            gtk_widget_set_valign(stack, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(columns), stack, FALSE, FALSE, 0);
            stacks.push_back(stack);
        }
        GtkWidget* button = gtk_check_button_new_with_label(boxes[i].label.c_str());
        // Named by position in the request, not within the column: the third box gets the prefix
        // followed by 2.
        gtk_widget_set_name(button, (kPictureOptionPrefix + std::to_string(i)).c_str());
        gtk_widget_set_halign(button, GTK_ALIGN_START);
        // Set before any handler is connected, so the starting check marks do not run the rule on
        // a half-built list.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), boxes[i].checked);
        gtk_box_pack_start(GTK_BOX(stacks[column]), button, FALSE, FALSE, 0);
        state->buttons.push_back(button);
    }
    // Each box's handler keeps the state alive as long as the box.
    using Shared = std::shared_ptr<OptionBoxes>;
    // A second pass, so that every button is already in the list when the first handler can fire.
    for (GtkWidget* button : state->buttons) {
        g_signal_connect_data(
            button, "toggled", G_CALLBACK(+[](GtkToggleButton*, gpointer data) {
                (*static_cast<Shared*>(data))->apply();
            }),
            new Shared(state), +[](gpointer data, GClosure*) { delete static_cast<Shared*>(data); },
            GConnectFlags(0));
    }
    // Brings the enabled states in line with the starting check marks, as no toggle has happened
    // yet.
    state->apply();
    gtk_widget_show_all(columns);
    return columns;
}

}  // namespace

std::optional<ChosenItem> GtkDialogs::open_file(const DialogRequest& request,
                                                std::stop_token stop) {
    return first_of(
        choose_items(request, GTK_FILE_CHOOSER_ACTION_OPEN, "열기(_O)", false, std::move(stop)));
}

std::vector<ChosenItem> GtkDialogs::open_files(const DialogRequest& request, std::stop_token stop) {
    return choose_items(request, GTK_FILE_CHOOSER_ACTION_OPEN, "열기(_O)", true, std::move(stop));
}

std::optional<ChosenItem> GtkDialogs::choose_folder(const DialogRequest& request,
                                                    std::stop_token stop) {
    return first_of(choose_items(request, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "선택(_S)", false,
                                 std::move(stop)));
}

std::optional<ChosenItem> GtkDialogs::save_file(const DialogRequest& request,
                                                std::stop_token stop) {
    using T = std::optional<ChosenItem>;
    // The outer optional that run_on_main adds means that no answer came, the inner one that the
    // user cancelled; the return below folds both into nullopt.
    auto answer = run_on_main<T>(
        [request](std::shared_ptr<Session<T>> session) -> GtkWidget* {
            GtkWidget* dialog = new_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, "저장(_S)");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            std::vector<std::pair<GtkFileFilter*, std::string>> filters;
            for (const auto& f : request.filters) {
                GtkFileFilter* filter = make_filter(f.name, f.extensions);
                // Only a filter with exactly one extension decides what is added to the name. One
                // with "jpg" and "jpeg" leaves it empty, since neither is the clear choice.
                filters.emplace_back(filter, f.extensions.size() == 1 ? f.extensions[0] : "");
                gtk_file_chooser_add_filter(chooser, filter);
            }
            gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
            on_response(dialog, [session, dialog, filters](int response) {
                if (response != GTK_RESPONSE_ACCEPT) return finish(*session, T());
                std::string extension;
                // The active filter is recognised by its address, which stays valid because the
                // chooser owns the filters. With no match the extension stays empty.
                GtkFileFilter* active = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
                for (const auto& [filter, ext] : filters)
                    if (filter == active) extension = ext;
                // The callback holds the session, which may have to wait until the replace
                // question is answered.
                accept_save(dialog, extension, [session](std::filesystem::path path) {
                    finish(*session, T(ChosenItem{path.native(), false}));
                });
            });
            gtk_widget_show(dialog);
            return dialog;
        },
        stop);
    return answer ? std::move(*answer) : std::nullopt;
}

PanelReply<std::optional<SavePanelChoice>> GtkDialogs::save_panel(const SavePanelRequest& request,
                                                                  std::stop_token stop) {
    using T = core::Result<std::optional<SavePanelChoice>>;
    // The result has three layers: no reply at all when the panel ended without sending, an error
    // with text for the user, or an optional choice that is empty when the user cancelled.
    return run_on_main<T>(
        [request](std::shared_ptr<Session<T>> session) -> GtkWidget* {
            if (!gdk_display_get_default()) {
                // Sent directly instead of through finish, as there is no chooser to destroy. The
                // session then ends with the posted task.
                session->sender.send(core::fail(kNoPanelText));
                return nullptr;
            }
            GtkWidget* dialog = new_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, "저장(_S)");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            // One unchanging copy is shared by the handlers below, which run long after the build
            // function has returned.
            auto formats = std::make_shared<const std::vector<SaveFormat>>(request.formats);
            auto types =
                std::make_shared<const std::vector<std::vector<std::string>>>(request.types);
            // Takes the format's own list when there is one, otherwise just its extension. With
            // three formats and two lists, index 2 shows only files with the third format's
            // extension.
            auto allow = [chooser, formats, types](std::size_t index) {
                std::vector<std::string> shown;
                if (index < types->size())
                    shown = (*types)[index];
                else if (index < formats->size())
                    shown = {(*formats)[index].extension};
                // Each call makes a new filter that takes the place of the one set before.
                gtk_file_chooser_set_filter(chooser, make_filter("", shown));
            };
            allow(request.selected);
            gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());

            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            gtk_widget_set_margin_top(box, 12);
            gtk_widget_set_margin_bottom(box, 12);
            gtk_widget_set_margin_start(box, 20);
            gtk_widget_set_margin_end(box, 20);
            GtkWidget* popup = gtk_combo_box_text_new();
            gtk_widget_set_name(popup, kFormatPopupName);
            for (const auto& f : *formats)
                gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(popup), format_title(f).c_str());
            // Done before "changed" is connected, so the first selection does not rename the
            // proposed name.
            gtk_combo_box_set_active(GTK_COMBO_BOX(popup), static_cast<gint>(request.selected));
            gtk_box_pack_start(GTK_BOX(box), gtk_label_new("파일 형식:"), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(box), popup, FALSE, FALSE, 0);
            // The dialog is shown later with gtk_widget_show, which does not reach down to
            // children, so this row shows its own.
            gtk_widget_show_all(box);
            gtk_file_chooser_set_extra_widget(chooser, box);

            using Changed = std::function<void()>;
            auto* changed = new Changed([popup, chooser, formats, allow] {
                // GTK answers -1 when no entry is active; that is read as the first format.
                gint active = gtk_combo_box_get_active(GTK_COMBO_BOX(popup));
                auto i = static_cast<std::size_t>(std::max(active, 0));
                if (i >= formats->size()) return;
                allow(i);
                glib::Freed<char> name(gtk_file_chooser_get_current_name(chooser));
                // The name is taken from the field as it now stands, so whatever the user has
                // typed is kept as the starting point for the rename.
                std::string renamed =
                    renamed_for_type(name ? name.get() : "", *formats, (*formats)[i].extension);
                gtk_file_chooser_set_current_name(chooser, renamed.c_str());
            });
            // The closure owns `changed` and is freed with the pop-up, so the plain widget
            // pointers captured in it are used only while the chooser exists.
            g_signal_connect_data(
                popup, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer data) {
                    try {
                        (*static_cast<Changed*>(data))();
                    } catch (const std::exception& e) {
                        core::log::error(kLog, std::string("format change failed: ") + e.what());
                    }
                }),
                changed, +[](gpointer data, GClosure*) { delete static_cast<Changed*>(data); },
                GConnectFlags(0));

            on_response(dialog, [session, dialog, popup, formats](int response) {
                if (response != GTK_RESPONSE_ACCEPT) return finish(*session, T());
                // The pop-up is read when the user accepts, and that one format serves both for
                // the extension added to the name and for the choice sent back.
                gint active = gtk_combo_box_get_active(GTK_COMBO_BOX(popup));
                auto i = static_cast<std::size_t>(std::max(active, 0));
                std::optional<std::string> extension;
                if (i < formats->size()) extension = (*formats)[i].extension;
                accept_save(dialog, extension.value_or(""),
                            [session, extension](std::filesystem::path path) {
                                finish(*session, T(SavePanelChoice{std::move(path), extension}));
                            });
            });
            gtk_widget_show(dialog);
            return dialog;
        },
        stop);
}

PanelReply<std::vector<std::filesystem::path>> GtkDialogs::attachment_panel(
    const std::vector<std::string>& extensions, std::stop_token stop) {
    using T = core::Result<std::vector<std::filesystem::path>>;
    // Cancelling sends an empty list, while a panel that ended without answering gives no reply at
    // all, so the caller can tell the two apart.
    return run_on_main<T>(
        [extensions](std::shared_ptr<Session<T>> session) -> GtkWidget* {
            if (!gdk_display_get_default()) {
                session->sender.send(core::fail(kNoPanelText));
                return nullptr;
            }
            GtkWidget* dialog =
                new_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "첨부할 파일 선택", "열기(_O)");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_select_multiple(chooser, TRUE);
            // Folders always pass a chooser's filter, so they can be browsed;
            // files pass only with an attachable extension.
            using Views = std::vector<std::string_view>;
            struct Allowed {
                std::vector<std::string> names;
                Views views;
            };
            // The views point into the strings of the same object, so they are filled only once it
            // has its final place on the heap. Moving or copying it afterwards would leave them
            // pointing at the old strings.
            auto* allowed = new Allowed{extensions, {}};
            allowed->views.assign(allowed->names.begin(), allowed->names.end());
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_add_custom(
                filter, GTK_FILE_FILTER_FILENAME,
                +[](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
                    const Views& views = static_cast<Allowed*>(data)->views;
                    // GTK may have no file name for an item, and such an item does not pass.
                    return info->filename && core::has_extension(info->filename, views);
                },
                allowed, +[](gpointer data) { delete static_cast<Allowed*>(data); });
            // The chooser takes over the filter, and the filter deletes `allowed` when it is
            // destroyed itself.
            gtk_file_chooser_set_filter(chooser, filter);
            on_response(dialog, [session, dialog](int response) {
                std::vector<std::filesystem::path> paths;
                // Items without a local path are dropped, so accepting can still send an empty
                // list.
                if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
                finish(*session, T(std::move(paths)));
            });
            gtk_widget_show(dialog);
            return dialog;
        },
        stop);
}

PanelReply<std::optional<PicturePanelChoice>> GtkDialogs::picture_panel(
    const PicturePanelRequest& request, std::stop_token stop) {
    using T = core::Result<std::optional<PicturePanelChoice>>;
    return run_on_main<T>(
        [request](std::shared_ptr<Session<T>> session) -> GtkWidget* {
            if (!gdk_display_get_default()) {
                session->sender.send(core::fail(kNoPanelText));
                return nullptr;
            }
            GtkWidget* dialog =
                new_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, request.message.c_str(), "열기(_O)");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_select_multiple(chooser, request.multiple);
            gtk_file_chooser_set_filter(chooser, make_filter("", request.extensions));
            // Made even when the request has no boxes, so the response handler can read the check
            // marks either way and gets an empty list.
            auto boxes = std::make_shared<OptionBoxes>();
            // The rule is called on the main thread at each toggle, so it must be quick and must
            // not rely on anything that lives only in the calling task.
            boxes->rule = request.enabled;
            if (!request.boxes.empty())
                gtk_file_chooser_set_extra_widget(chooser, option_grid(request.boxes, boxes));
            on_response(dialog, [session, dialog, boxes](int response) {
                if (response != GTK_RESPONSE_ACCEPT) return finish(*session, T());
                // The files and check marks are read before finish destroys the chooser and the
                // boxes in it.
                PicturePanelChoice choice{chosen_paths(GTK_FILE_CHOOSER(dialog)), boxes->checked()};
                // Accepting with no local path among the items counts as a cancel, so a choice
                // that is sent always has at least one path.
                if (choice.paths.empty()) return finish(*session, T());
                finish(*session, T(std::move(choice)));
            });
            gtk_widget_show(dialog);
            return dialog;
        },
        stop);
}

PanelReply<std::optional<std::filesystem::path>> GtkDialogs::photo_panel(
    const std::vector<std::string>& extensions, std::stop_token stop) {
    using T = core::Result<std::optional<std::filesystem::path>>;
    return run_on_main<T>(
        [extensions](std::shared_ptr<Session<T>> session) -> GtkWidget* {
            if (!gdk_display_get_default()) {
                session->sender.send(core::fail(kNoPanelText));
                return nullptr;
            }
            GtkWidget* dialog = new_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "사진", "열기(_O)");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            // Null when the user has no Pictures folder configured, and the home folder is opened
            // instead. GLib owns the string, so it is not freed here.
            const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
            gtk_file_chooser_set_current_folder(chooser, pictures ? pictures : g_get_home_dir());
            // The caller's types, not gdk-pixbuf's loaders: those differ from
            // machine to machine and from what the photo is read with.
            gtk_file_chooser_set_filter(chooser, make_filter("사진", extensions));
            on_response(dialog, [session, dialog](int response) {
                std::optional<std::filesystem::path> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
                    // An item that has only a URI leaves `path` unset, which the caller sees as a
                    // cancel.
                    if (!paths.empty()) path = std::move(paths.front());
                }
                finish(*session, T(std::move(path)));
            });
            gtk_widget_show(dialog);
            return dialog;
        },
        stop);
}

}  // namespace platform
