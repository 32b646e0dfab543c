#include "connections/copilot.hpp"

#include "connections/copilot/access.hpp"
#include "connections/copilot/bridge.hpp"
#include "connections/copilot/chat.hpp"
#include "connections/copilot/runtime.hpp"
#include "connections/copilot/sessions.hpp"
#include "connections/relay.hpp"

namespace connections::copilot {
namespace {

constexpr std::string_view kBadBodyText = "요청 본문이 맞지 않습니다.";

// Frames go to the page until the request is stopped.
SendFrame sender(const ipc::Channel& channel, std::stop_token stop) {
    return [&channel, stop](const Frame& frame) {
        return !stop.stop_requested() && channel.send(frame.to_json());
    };
}

// The connection's runtime, started if need be. Empty when the request was
// stopped meanwhile, or when it could not start, which the page is told.
std::shared_ptr<Runtime> running_for(const Module& module, const std::string& id,
                                     const SendFrame& send, std::stop_token stop) {
    auto running = runtime(module, id, stop);
    if (stop.stop_requested()) return nullptr;
    if (!running) {
        send(Frame::failed(std::move(running.error())));
        return nullptr;
    }
    return std::move(*running);
}

void models(const Module& module, const std::string& id, const ipc::Channel& channel,
            std::stop_token stop) {
    SendFrame send = sender(channel, stop);
    auto running = running_for(module, id, send, stop);
    if (!running) return;
    auto listed = running->client->call("models.list", core::Json::object(), stop);
    if (stop.stop_requested()) return;
    if (!listed) {
        // Only a broken connection costs the runtime; an error answer keeps it.
        if (copilot::connection_lost(listed.error())) forget_runtime(*module.copilot, running);
        send(Frame::failed(
            core::Error::with_status(502, std::string(kNoAnswerText) + listed.error().message)));
        return;
    }
    send(Frame::head(200));
    send(Frame::data(core::dump_json(*listed)));
    send(Frame::done());
}

void answer_chat(const Module& module, const std::string& id, const core::Json& body,
                 const ipc::Channel& channel, std::stop_token stop) {
    SendFrame send = sender(channel, stop);
    auto running = running_for(module, id, send, stop);
    if (!running) return;
    chat(*module.copilot, running, body, send, stop);
}

}  // namespace

core::Result<std::uint32_t> fetch(const Module& module, std::string_view id,
                                  std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body,
                                  const ipc::Channel& channel) {
    const bool listing = method == "GET" && path == "/models";
    const bool chatting = method == "POST" && path == "/chat/completions";
    if (!listing && !chatting) return std::unexpected(bad(kBadPathText));
    core::Json parsed;
    if (chatting) {
        // An absent body is the empty request; an empty one is no JSON.
        auto read = core::parse_json(body ? std::string_view(*body) : std::string_view("{}"));
        if (!read) return std::unexpected(bad(kBadBodyText));
        parsed = std::move(*read);
    }
    auto connection = find(module, id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return track(module, [&module, connection_id = std::string(id), listing,
                          parsed = std::move(parsed), channel](std::stop_token stop) {
        if (listing)
            models(module, connection_id, channel, stop);
        else
            answer_chat(module, connection_id, parsed, channel, stop);
    });
}

void forget_connection(Bridge& bridge, std::string_view id, std::stop_token stop) {
    // One at a time, never two held together: the token, the runtime, the
    // parked sessions.
    if (auto held = TOKENS.lock(stop)) held->entries().erase(std::string(id));
    drop_runtime(bridge);
    release_parked(bridge);
}

}  // namespace connections::copilot
