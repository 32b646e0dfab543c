// Notifications for the page's AI agent: when it finishes a task or waits for
// the user while the user works elsewhere, the desktop shows a notification.
// `notify_agent` shows one unless window "main" has the keyboard focus;
// `agent_notification_permission` tells whether notifications can be shown,
// which on this desktop means that a notification server answers (there is
// no permission to ask for).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/notifier.hpp"

namespace agent_notifications {

// What happened; the page sends "completed" or "needs_attention".
enum class AgentNotification { completed, needs_attention };

// The notification's text for each kind.
const char* body_of(AgentNotification kind);

// Whether window `label` has the keyboard focus; nothing when that cannot be
// told (no such window, or no window at all). Called on a task thread.
using FocusQuery = std::function<std::optional<bool>(const std::string& label, std::stop_token)>;

struct Host {
    platform::Notifier& notifier;
    core::TaskPool& blocking;  // the notifier's D-Bus calls run here
    FocusQuery focused;
    std::string title;  // the product's display name
};

// When the blocking pool drops the call before the server has answered.
inline constexpr const char* kNotSent = "데스크톱 알림 서비스에 알림을 보내지 못했습니다.";
inline constexpr const char* kNotChecked = "데스크톱 알림 서비스를 확인하지 못했습니다.";

// Shows the notification of `kind` when the calling window is "main" and has
// no focus; nothing otherwise (also when its focus cannot be told).
core::Status notify(const Host& host, AgentNotification kind, const std::string& window,
                    std::stop_token stop);

// Whether notifications can be shown: false for any window but "main".
// `request` changes nothing here: no permission is asked for.
core::Result<bool> permission(const Host& host, bool request, const std::string& window,
                              std::stop_token stop);

// Registers `notify_agent` and `agent_notification_permission`. What `host`
// refers to must outlive the registry's tasks.
void register_commands(ipc::Registry& registry, Host host);

}  // namespace agent_notifications

namespace ipc {
template <>
struct Decoder<agent_notifications::AgentNotification> {
    static std::expected<agent_notifications::AgentNotification, std::string> decode(
        DecodeInput in);
};
}  // namespace ipc
