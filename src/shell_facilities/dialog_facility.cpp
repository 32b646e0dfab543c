// The dialog facility: message dialogs over window "main".
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "shell_facilities/gtk_facilities.hpp"

namespace shell_facilities {
namespace {

using core::Json;
using ipc::Answer;
using ipc::Runs;

// Message dialog buttons as the page's dialog library sends them.
struct Buttons {
    // The ids count up from 0 in the order shown, so they stay apart from GTK's own response ids,
    // which are negative.
    std::vector<std::pair<std::string, int>> shown;  // label, response id
    std::string closed;                              // the answer when the dialog is dismissed
};

// The buttons the page asked for; for a value that names none, the
// decoders' words for it.
std::expected<Buttons, std::string> buttons_of(const std::optional<Json>& value,
                                               const std::optional<std::string>& ok_label) {
    // Numbers the names from 0: {"Yes", "No", "Cancel"} becomes ids 0, 1 and 2. `closed` has to be
    // one of the names for a dismissal to read like a press of that button.
    auto fixed = [](std::initializer_list<const char*> names, const char* closed) {
        Buttons b;
        int id = 0;
        for (const char* n : names) b.shown.emplace_back(n, id++);
        b.closed = closed;
        return b;
    };
    // okButtonLabel counts only here, when no buttons value came or it is null; beside a real
    // value it is ignored. With the label "Got it" there is one button, and dismissing the dialog
    // also answers "Got it".
    if (!value || value->is_null()) {
        if (ok_label) return Buttons{{{*ok_label, 0}}, *ok_label};
        return fixed({"Ok"}, "Ok");
    }
    const Json& v = *value;
    // The names are matched exactly, so "ok" or an empty string falls through to the error at the
    // end.
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "Ok") return fixed({"Ok"}, "Ok");
        if (s == "OkCancel") return fixed({"Ok", "Cancel"}, "Cancel");
        if (s == "YesNo") return fixed({"Yes", "No"}, "No");
        if (s == "YesNoCancel") return fixed({"Yes", "No", "Cancel"}, "Cancel");
    } else if (v.is_object() && v.size() == 1) {
        // Gives the list only if it has exactly `n` entries and all are strings. Otherwise the
        // caller's `if` fails and control reaches the error, so indexing the result up to n - 1 is
        // valid.
        auto strings = [](const Json& list,
                          std::size_t n) -> std::optional<std::vector<std::string>> {
            if (!list.is_array() || list.size() != n) return std::nullopt;
            std::vector<std::string> out;
            for (const auto& e : list) {
                if (!e.is_string()) return std::nullopt;
                out.push_back(e.get<std::string>());
            }
            return out;
        };
        if (auto it = v.find("OkCustom"); it != v.end() && it->is_string())
            return Buttons{{{it->get<std::string>(), 0}}, it->get<std::string>()};
        // {"OkCancelCustom": ["Save", "Discard"]} gives Save id 0 and Discard id 1, and dismissing
        // answers "Discard": the last label stands for cancelling.
        if (auto it = v.find("OkCancelCustom"); it != v.end())
            if (auto l = strings(*it, 2)) return Buttons{{{(*l)[0], 0}, {(*l)[1], 1}}, (*l)[1]};
        if (auto it = v.find("YesNoCancelCustom"); it != v.end())
            if (auto l = strings(*it, 3))
                return Buttons{{{(*l)[0], 0}, {(*l)[1], 1}, {(*l)[2], 2}}, (*l)[2]};
    }
    // Reached by unknown names, objects without exactly one key, lists of the wrong length and
    // other JSON types.
    return std::unexpected(ipc::invalid_value(v,
                                              "one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, "
                                              "`OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"));
}

}  // namespace

// The handler checks its arguments, posts the dialog to the main thread and then blocks until the
// dialog's response handler sends a label back. It must not run on the main thread itself, which
// has to be free to build the dialog and deliver the click.
void register_dialog_facility(ipc::Registry& registry, const WindowHandles& h) {
    registry.add<std::string, std::optional<std::string>, std::optional<std::string>,
                 std::optional<Json>, std::optional<std::string>>(
        "plugin:dialog|message", Runs::task,
        {"message", "title", "kind", "buttons", "okButtonLabel"},
        [h](std::string message, std::optional<std::string> title, std::optional<std::string> kind,
            std::optional<Json> buttons_value, std::optional<std::string> ok_label) {
            // A missing kind means info; an unknown one is refused before any dialog is built.
            GtkMessageType type = GTK_MESSAGE_INFO;
            if (kind && *kind == "warning")
                type = GTK_MESSAGE_WARNING;
            else if (kind && *kind == "error")
                type = GTK_MESSAGE_ERROR;
            else if (kind && *kind != "info")
                return Answer::message(
                    "invalid args `kind` for command `plugin:dialog|message`: unknown variant `" +
                    *kind + "`, expected one of `info`, `warning`, `error`");
            auto buttons = buttons_of(buttons_value, ok_label);
            if (!buttons)
                return Answer::message(
                    "invalid args `buttons` for command `plugin:dialog|message`: " +
                    buttons.error());
            core::OneShot<std::string> slot;
            // Shared by the posted closure and the response handler, so the sender stays alive
            // even if this command stops waiting first.
            auto sender = std::make_shared<core::OneShot<std::string>::Sender>(slot.sender());
            std::string heading = title.value_or(h.product_name);
            // Everything is captured by value because the closure may run after this handler has
            // returned.
            core::main_thread::post([h, message, heading, type, b = *buttons, sender] {
                // The message goes in as an argument to "%s", since GTK reads that parameter as a
                // printf format and a "%" in the page's text would be taken as a directive.
                GtkWidget* dialog = gtk_message_dialog_new(h.window(), GTK_DIALOG_MODAL, type,
                                                           GTK_BUTTONS_NONE, "%s", message.c_str());
                gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
                for (const auto& [label, id] : b.shown)
                    gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), id);
                struct Wait {
                    Buttons buttons;
                    std::shared_ptr<core::OneShot<std::string>::Sender> sender;
                };
                // Owned by the response handler, which deletes it after sending the answer.
                auto* wait = new Wait{b, sender};
                g_signal_connect(dialog, "response",
                                 G_CALLBACK(+[](GtkDialog* d, gint response, Wait* w) {
                                     // Starts from the dismissal answer and replaces it when an id
                                     // matches. For Yes/No, response 0 answers "Yes", while
                                     // closing the window gives GTK_RESPONSE_DELETE_EVENT, which
                                     // matches no button, so "No" stands.
                                     std::string answer = w->buttons.closed;
                                     for (const auto& [label, id] : w->buttons.shown)
                                         if (id == response) answer = label;
                                     w->sender->send(answer);
                                     delete w;
                                     gtk_widget_destroy(GTK_WIDGET(d));
                                 }),
                                 wait);
                gtk_widget_show(dialog);
            });
            auto chosen = slot.wait(core::current_stop_token());
            // No value came, for instance because the stop token ended the wait; a dismissed
            // dialog does not end here, it answers with `closed`.
            if (!chosen) return Answer::message("the dialog was closed");
            return Answer::ok(std::move(*chosen));
        });
}

}  // namespace shell_facilities
