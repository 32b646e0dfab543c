#include "agent_notifications/agent_notifications.hpp"

#include "core/blocking.hpp"

namespace agent_notifications {

namespace {

constexpr const char* kMainWindow = "main";

// The page's sentence for a call the blocking pool gave no answer for, of
// the same kind as the pool's own failure (cancelled, mostly).
std::unexpected<core::Error> given_up(const char* text, core::Error pool) {
    const auto kind = pool.kind;
    return std::unexpected(core::Error::wrap(kind, text, std::move(pool)));
}

}  // namespace

const char* body_of(AgentNotification kind) {
    switch (kind) {
        case AgentNotification::completed:
            return "AI 작업이 끝났습니다.";
        case AgentNotification::needs_attention:
            return "AI 작업을 계속하려면 확인해 주세요.";
    }
    return "";
}

core::Status notify(const Host& host, AgentNotification kind, const std::string& window,
                    std::stop_token stop) {
    if (window != kMainWindow) return {};
    // A window that is in front needs no notification; one whose focus
    // cannot be told gets none either, rather than one too many.
    std::optional<bool> focused = host.focused ? host.focused(window, stop) : std::nullopt;
    if (!focused || *focused) return {};
    auto shown = core::on_blocking(
        host.blocking, stop,
        [&notifier = host.notifier, title = host.title, body = std::string(body_of(kind))](
            std::stop_token) { return notifier.show(title, body); });
    if (!shown) return given_up(kNotSent, std::move(shown.error()));
    if (!*shown) return std::unexpected(std::move(shown->error()));
    return {};
}

core::Result<bool> permission(const Host& host, bool /*request*/, const std::string& window,
                              std::stop_token stop) {
    if (window != kMainWindow) return false;
    auto answers = core::on_blocking(
        host.blocking, stop,
        [&notifier = host.notifier](std::stop_token) { return notifier.server_answers(); });
    if (!answers) return given_up(kNotChecked, std::move(answers.error()));
    return *answers;
}

void register_commands(ipc::Registry& registry, Host host) {
    // Both read the calling window from the request, which the shell fills
    // in (the page cannot name it).
    registry.add_body("notify_agent", ipc::Runs::task, [host](ipc::Request& request) {
        auto args = ipc::decode_args<AgentNotification>(request, "notify_agent", {"notification"});
        if (!args) return ipc::Answer::message(std::move(args.error()));
        auto shown =
            notify(host, std::get<0>(*args), request.caller.window, core::current_stop_token());
        if (!shown) return ipc::Answer::message(shown.error());
        return ipc::Answer::ok();
    });
    registry.add_body(
        "agent_notification_permission", ipc::Runs::task, [host](ipc::Request& request) {
            auto args =
                ipc::decode_args<bool>(request, "agent_notification_permission", {"request"});
            if (!args) return ipc::Answer::message(std::move(args.error()));
            auto allowed = permission(host, std::get<0>(*args), request.caller.window,
                                      core::current_stop_token());
            if (!allowed) return ipc::Answer::message(allowed.error());
            return ipc::Answer::ok(*allowed);
        });
}

}  // namespace agent_notifications

namespace ipc {

std::expected<agent_notifications::AgentNotification, std::string>
Decoder<agent_notifications::AgentNotification>::decode(DecodeInput in) {
    using agent_notifications::AgentNotification;
    if (in.node.kind() != Node::Kind::string)
        return std::unexpected(type_error(in.node, "variant identifier"));
    const std::string name(in.node.text());
    if (name == "completed") return AgentNotification::completed;
    if (name == "needs_attention") return AgentNotification::needs_attention;
    return std::unexpected("unknown variant `" + name +
                           "`, expected `completed` or `needs_attention`");
}

}  // namespace ipc
