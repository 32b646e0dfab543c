// The shell's own commands (names "plugin:<facility>|<command>") of the event
// and app facilities, over plain data, so they are checked without a window.
//
// Events reach the page through listeners: the page bridge registers one
// per-call channel per `listen`, and every event is sent on the channels of
// its listeners as {"event": name, "id": listener id, "payload": value}.
// Listeners belong to one page load; a new load starts with none.
//
// Threads: EventHub from any thread (one mutex, never held while sending).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/request.hpp"

namespace shell {

class EventHub final : public ipc::EventSink {
  public:
    // The label of the one web view whose page listens ("main").
    explicit EventHub(std::string webview_label) : label_(std::move(webview_label)) {}

    // Registers a listener of `event`; answers its id (never 0).
    std::uint32_t listen(const std::string& event, ipc::Channel handler);
    void unlisten(std::string_view event, std::uint32_t id);
    // Sends the event to every listener of it. True when at least one
    // listener's page took it. Listeners whose page is gone are dropped.
    bool emit(std::string_view event, const ipc::Json& payload) override;
    // As emit, only when `target` is the listening web view's label.
    bool emit_to(std::string_view target, std::string_view event, const ipc::Json& payload);
    // A new page load: every listener goes.
    void clear();

  private:
    struct Listener {
        std::uint32_t id;
        std::string event;
        ipc::Channel channel;
    };
    const std::string label_;
    std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::vector<Listener> listeners_;
};

// Event names: letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view name);

// `plugin:event|listen` {event, handler}, `unlisten` {event, eventId},
// `emit` {event, payload?}, `emit_to` {target, event, payload?}.
void register_event_facility(ipc::Registry& registry, EventHub& hub);

// `plugin:app|version`, `name`, `identifier`, `shell_version`, `bundle_type`,
// `supports_multiple_windows`, `register_listener`, `remove_listener`, and
// `set_app_theme`, which calls `set_theme` with true for "dark", false for
// "light" and nothing for null (follow the system).
void register_app_facility(ipc::Registry& registry, const config::Context& context,
                           std::function<void(std::optional<bool> dark)> set_theme);

}  // namespace shell
