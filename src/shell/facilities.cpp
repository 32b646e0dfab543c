/*
 * Keeps the page's event listeners and answers the event and app commands. The registered handlers
 * run synchronously: listen, emit and emit_to check the event name first, then call the hub, which
 * finds the matching listeners and sends each a JSON message on its own channel. Listener ids link
 * the steps: listen hands one out, every message carries it, and unlisten needs it back. The app
 * commands use no hub; they answer from strings copied at registration or call the theme callback.
 */
#include "shell/facilities.hpp"

#include <algorithm>

namespace shell {

using ipc::Answer;
using ipc::Runs;

// The id returned here is what unlisten later needs, together with the same event name. The event
// name is stored as given; the check of its characters is done by the command handler.
std::uint32_t EventHub::listen(const std::string& event, ipc::Channel handler) {
    std::lock_guard lock(mutex_);
    std::uint32_t id = next_id_++;
    // The counter is unsigned and wraps: after 4294967295 it becomes 0, which is skipped so that 0
    // is never a listener's id.
    if (next_id_ == 0) next_id_ = 1;
    listeners_.push_back({id, event, std::move(handler)});
    return id;
}

// Both id and event must match, so an id paired with another event's name removes nothing. An
// unknown pair is no error.
void EventHub::unlisten(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

// Works in three steps: copy the matching listeners under the lock, send without it, then lock
// again to drop those whose send failed. Sending without the lock lets other threads use the hub
// meanwhile, but a listener removed after the copy may still get this event.
bool EventHub::emit(std::string_view event, const ipc::Json& payload) {
    std::vector<Listener> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : listeners_)
            if (l.event == event) targets.push_back(l);
    }
    bool delivered = false;
    std::vector<std::uint32_t> gone;
    for (const auto& l : targets) {
        ipc::Json message = {{"event", l.event}, {"id", l.id}, {"payload", payload}};
        if (l.channel.send(message))
            delivered = true;
        else
            gone.push_back(l.id);
    }
    if (!gone.empty()) {
        std::lock_guard lock(mutex_);
        // Looked up again by id, since the list may have changed while the lock was free and
        // positions from the first pass would no longer hold.
        std::erase_if(listeners_, [&](const Listener& l) {
            return std::find(gone.begin(), gone.end(), l.id) != gone.end();
        });
    }
    return delivered;
}

bool EventHub::emit_to(std::string_view target, std::string_view event, const ipc::Json& payload) {
    // label_ is const, so it is read without the lock. Another target gives false, the same result
    // as an event that nobody took.
    if (target != label_) return false;
    return emit(event, payload);
}

// The id counter is left running, so a late unlisten from the previous page load does not hit a
// listener of the new one that would otherwise have started again at 1.
void EventHub::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // Explicit ASCII ranges keep the result independent of the locale: "app:ready/1" passes, while
    // a space, a dot or any byte of a UTF-8 accented letter fails.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

namespace {

std::string invalid_event_text(std::string_view name) {
    return "invalid event name " + std::string(name) +
           ": only letters, digits, '-', '/', ':' and '_' are allowed";
}

}  // namespace

// The handlers hold `hub` by reference, so it must outlive every call the registry can still make.
void register_event_facility(ipc::Registry& registry, EventHub& hub) {
    registry.add<std::string, ipc::Channel>(
        "plugin:event|listen", Runs::sync, {"event", "handler"},
        [&hub](std::string event, ipc::Channel handler) {
            if (!valid_event_name(event)) return Answer::message(invalid_event_text(event));
            return Answer::ok(hub.listen(event, std::move(handler)));
        });
    // No name check is needed: listen refuses invalid names, so one finds nothing here, and the
    // answer is ok whether or not a listener was removed.
    registry.add<std::string, std::uint32_t>("plugin:event|unlisten", Runs::sync,
                                             {"event", "eventId"},
                                             [&hub](std::string event, std::uint32_t id) {
                                                 hub.unlisten(event, id);
                                                 return Answer::ok();
                                             });
    registry.add<std::string, std::optional<ipc::Json>>(
        "plugin:event|emit", Runs::sync, {"event", "payload"},
        [&hub](std::string event, std::optional<ipc::Json> payload) {
            if (!valid_event_name(event)) return Answer::message(invalid_event_text(event));
            // A missing payload is sent as JSON null, so the message always has its "payload" key.
            // The hub's result is dropped: an event without listeners still answers ok.
            hub.emit(event, payload.value_or(nullptr));
            return Answer::ok();
        });
    registry.add<std::string, std::string, std::optional<ipc::Json>>(
        "plugin:event|emit_to", Runs::sync, {"target", "event", "payload"},
        [&hub](std::string target, std::string event, std::optional<ipc::Json> payload) {
            if (!valid_event_name(event)) return Answer::message(invalid_event_text(event));
            hub.emit_to(target, event, payload.value_or(nullptr));
            return Answer::ok();
        });
}

void register_app_facility(ipc::Registry& registry, const config::Context& context,
                           std::function<void(std::optional<bool> dark)> set_theme) {
    // Copied out of `context` and then into the handlers, which therefore do not depend on it
    // after this function returns.
    std::string version = context.identity.version;
    std::string name = context.package.name;
    std::string identifier = context.identity.identifier;
    registry.add0("plugin:app|version", Runs::sync, [version] { return Answer::ok(version); });
    registry.add0("plugin:app|name", Runs::sync, [name] { return Answer::ok(name); });
    registry.add0("plugin:app|identifier", Runs::sync,
                  [identifier] { return Answer::ok(identifier); });
    // The shell layer is the program's own and ships with it: its version is
    // the program's.
    registry.add0("plugin:app|shell_version", Runs::sync,
                  [version] { return Answer::ok(version); });
    // The program is installed as a plain folder, none of the package kinds
    // the page could tell apart.
    registry.add0("plugin:app|bundle_type", Runs::sync, [] { return Answer::ok(); });
    registry.add0("plugin:app|supports_multiple_windows", Runs::sync,
                  [] { return Answer::ok(true); });
    // The app facility's own events (a phone's back button and the like)
    // never happen on a desktop: a listener is accepted and never called.
    registry.add<std::string, ipc::Channel>("plugin:app|register_listener", Runs::sync,
                                            {"event", "handler"},
                                            [](std::string, ipc::Channel) { return Answer::ok(); });
    registry.add<std::string, std::uint32_t>(
        "plugin:app|remove_listener", Runs::sync, {"event", "channelId"},
        [](std::string, std::uint32_t) { return Answer::ok(); });
    registry.add<std::optional<std::string>>(
        "plugin:app|set_app_theme", Runs::sync, {"theme"},
        [set_theme = std::move(set_theme)](std::optional<std::string> theme) {
            // Compared exactly, so "Dark" or an empty string is refused before the callback runs;
            // null skips the check.
            if (theme && *theme != "light" && *theme != "dark")
                return Answer::message("unknown theme " + *theme +
                                       ": expected \"light\", \"dark\" or null");
            // "dark" becomes true, "light" false and null an empty optional. With no callback
            // given, a valid theme is accepted without effect.
            if (set_theme) set_theme(theme ? std::optional<bool>(*theme == "dark") : std::nullopt);
            return Answer::ok();
        });
}

}  // namespace shell
