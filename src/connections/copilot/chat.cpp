/*
 * Runs one chat request against the Copilot runtime and streams the answer to the page as
 * chat-completion chunks. A request with tool results first tries to resume the session parked for
 * them; otherwise a new session is opened. Turn translates each runtime event into a Step, and the
 * loop in `chat` sends its chunks or ends the stream. When the model asks for tools, the runtime's
 * request ids are collected, the stream is closed, and the live session is parked until a later
 * request brings the results.
 */
#include "connections/copilot/chat.hpp"

#include <optional>

#include "connections/copilot/bridge.hpp"
#include "connections/copilot/plan.hpp"
#include "connections/copilot/sessions.hpp"
#include "connections/relay.hpp"

namespace connections::copilot {
namespace {

constexpr std::string_view kAbortedText = "Copilot이 답을 멈췄습니다.";
constexpr std::string_view kDisconnectedText = "Copilot 연결이 끊겼습니다.";
constexpr std::string_view kToolsUnfinishedText = "Copilot이 도구 호출을 마치지 못했습니다.";

core::Json finish_chunk(const char* reason) {
    core::Json choice = {{"index", 0}, {"delta", core::Json::object()}, {"finish_reason", reason}};
    return {{"choices", core::Json::array({choice})}};
}

// Carries a failure inside the stream: the 200 head has already gone out by then, so the real
// status travels as "code".
core::Json error_chunk(const std::string& message, std::uint16_t code) {
    return {{"error", {{"message", message}, {"code", code}}}};
}

// Reads a token count, with 0 for anything missing or unusable: 12 gives 12, while -3, 1.5 and
// "12" give 0.
std::uint64_t count(const core::Json& data, const char* key) {
    if (!data.is_object() || !data.contains(key)) return 0;
    const auto& value = data[key];
    // Only a non-negative integer counts.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

// A missing key, a value that is not a string and data that is not an object all give an empty
// string, so callers need no checks of their own.
std::string text_at(const core::Json& data, const char* key) {
    if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return {};
    return data[key].get<std::string>();
}

// Lists the calls in the runtime's order, numbered from 0. Arguments are sent as JSON text inside
// a string, so {"a":1} becomes "{\"a\":1}", and a call without arguments gets "{}". A missing id
// or name is sent as null.
core::Json tool_calls_chunk(const core::Json& requests) {
    core::Json calls = core::Json::array();
    std::size_t index = 0;
    for (const auto& request : requests) {
        auto field = [&](const char* key) {
            return request.is_object() && request.contains(key) ? request[key] : core::Json();
        };
        std::string arguments = request.is_object() && request.contains("arguments")
                                    ? core::dump_json(request["arguments"])
                                    : "{}";
        calls.push_back({{"index", index++},
                         {"id", field("toolCallId")},
                         {"type", "function"},
                         {"function", {{"name", field("name")}, {"arguments", arguments}}}});
    }
    return chunk({{"tool_calls", std::move(calls)}});
}

// Tool requests seen before the message that lists their calls: kept until
// it comes, since the runtime may announce a call before the message.
using Requests = std::map<std::string, std::string>;

// Maps the tool call id, which the page sees, to the runtime's request id, which is needed to hand
// the result back. A repeated call id keeps the latest request id.
void note_request(Requests& seen, const core::Json& data) {
    seen[text_at(data, "toolCallId")] = text_at(data, "requestId");
}

// With `pending` set, the ids were collected. Without it, the wait ended early and `message` and
// `status` say why; a stop leaves the message empty, and the caller returns before using it.
struct Collected {
    std::optional<Requests> pending;
    std::string message;
    std::uint16_t status = 502;
};

// Waits for the runtime's request id of every tool call asked for, until
// one deadline fixed now.
Collected tool_requests(const Timing& timing, Live& live, Turn& turn,
                        const std::vector<std::string>& ids, const Requests& early,
                        std::stop_token stop) {
    Requests pending;
    std::size_t wanted = 0;
    {
        std::vector<std::string> distinct = ids;
        std::sort(distinct.begin(), distinct.end());
        wanted = ids.size();
        // Calls announced before the message are taken over first, because their events have been
        // consumed and will not come again.
        for (const auto& id : distinct) {
            auto it = early.find(id);
            if (it != early.end()) pending[id] = it->second;
        }
    }
    // Fixed once before the loop, so a steady flow of unrelated events cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timing.tool_wait;
    auto asked = [&](const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    while (pending.size() < wanted) {
        auto next = live.events().next(stop, deadline);
        if (next.got == Subscription::Got::stopped) return {std::nullopt, {}, 0};
        if (next.got != Subscription::Got::event)
            return {std::nullopt, std::string(kToolsUnfinishedText), 502};
        const auto& [type, data] = next.event;
        if (type == "session.error") {
            // The turn does the translation, so the error gets the same message and status rules
            // as in the main loop.
            Step step = turn.push(type, data);
            return {std::nullopt, step.message, step.status};
        }
        if (type == "assistant.usage") {
            // Usage that arrives during the wait still has to reach the totals, since the usage
            // chunk is built after it.
            turn.push(type, data);
        } else if (type == "external_tool.requested") {
            std::string id = text_at(data, "toolCallId");
            // Requests for calls outside the asked list are ignored, so they cannot count towards
            // the wanted number.
            if (asked(id)) pending[id] = text_at(data, "requestId");
        }
    }
    return {std::move(pending), {}, 0};
}

// The parked session waiting for exactly this request's tool results, with
// the results handed over; nothing when there is none or it refused one.
std::optional<Live> resume(Bridge& bridge, const Plan& plan, std::stop_token stop) {
    std::vector<std::string> ids;
    for (const auto& [id, text] : plan.tool_results) ids.push_back(id);
    auto entry = unpark(bridge, ids);
    if (!entry) return std::nullopt;
    for (std::size_t i = 0; i < plan.tool_results.size(); ++i) {
        const auto& [id, text] = plan.tool_results[i];
        // The follow-up goes with the last result only, so it is handed over once, after the other
        // results. With three results, only the one at index 2 carries it.
        const bool last = i + 1 == plan.tool_results.size();
        auto handled = handle_pending_tool_call(
            *entry->live.runtime().client, entry->live.session(), entry->pending.at(id),
            tool_result(text, last ? &plan.follow_up : nullptr), stop);
        if (!handled || !*handled) return std::nullopt;  // the entry goes, and is released
    }
    return std::move(entry->live);
}

}  // namespace

// Wraps a delta as the single choice of a streaming chunk. It has no "finish_reason"; finish_chunk
// makes the chunk that does.
core::Json chunk(core::Json delta) {
    core::Json choice = {{"index", 0}, {"delta", std::move(delta)}};
    return {{"choices", core::Json::array({std::move(choice)})}};
}

// One server-sent event: the blank line after the data is what ends it for the reader.
std::string event_text(const core::Json& chunk) {
    return "data: " + core::dump_json(chunk) + "\n\n";
}

// The empty choices list marks a chunk with totals only. The counts are sums over the usage events
// pushed so far, so it must be built after the last of them.
core::Json Turn::usage() const {
    return {{"choices", core::Json::array()},
            {"usage",
             {{"prompt_tokens", input_tokens}, {"completion_tokens", output_tokens}, {"cost", 0}}}};
}

// Translates one runtime event and updates the turn's totals and `streamed` flag. Unknown events
// give a step without chunks, which keeps the default kind and so sends nothing.
Step Turn::push(const std::string& type, const core::Json& data) {
    Step step;
    if (type == "assistant.message_delta") {
        streamed = true;
        step.chunks.push_back(chunk({{"content", text_at(data, "deltaContent")}}));
    } else if (type == "assistant.reasoning_delta") {
        step.chunks.push_back(chunk({{"reasoning", text_at(data, "deltaContent")}}));
    } else if (type == "assistant.usage") {
        input_tokens += count(data, "inputTokens");
        output_tokens += count(data, "outputTokens");
    } else if (type == "assistant.message") {
        std::string content = text_at(data, "content");
        // The full message repeats text already sent as deltas, so it is sent only when nothing
        // has been streamed. With deltas "Hel" and "lo", the closing "Hello" is dropped; without
        // deltas it goes out whole.
        if (!content.empty() && !streamed) {
            step.chunks.push_back(chunk({{"content", content}}));
            streamed = true;
        }
        const core::Json* requests =
            data.is_object() && data.contains("toolRequests") ? &data["toolRequests"] : nullptr;
        if (requests && requests->is_array() && !requests->empty()) {
            // The chunks are prepared here but held back by `chat` until the request ids are
            // known. The ids keep the order of the requests.
            step.kind = Step::Kind::await_tools;
            step.chunks.push_back(tool_calls_chunk(*requests));
            step.chunks.push_back(finish_chunk("tool_calls"));
            for (const auto& request : *requests)
                step.ids.push_back(text_at(request, "toolCallId"));
        }
    } else if (type == "session.idle") {
        // An idle session normally means the answer is complete; only "aborted" being exactly true
        // makes it a failure.
        if (data.is_object() && data.contains("aborted") && data["aborted"] == true) {
            step.kind = Step::Kind::fail;
            step.message = std::string(kAbortedText);
            step.status = 499;
        } else {
            step.kind = Step::Kind::finish;
            // The finish reason comes before the usage totals, and the caller adds the "[DONE]"
            // marker after both.
            step.chunks = {finish_chunk("stop"), usage()};
        }
    } else if (type == "session.error") {
        step.kind = Step::Kind::fail;
        step.message = text_at(data, "message");
        step.status = 502;
        if (data.is_object() && data.contains("statusCode") &&
            data["statusCode"].is_number_integer()) {
            // Both signed and unsigned integers read through a wide type.
            const auto& code = data["statusCode"];
            // Only 400 to 65535 is accepted, so a success code cannot label an error and the cast
            // to 16 bits loses nothing: 429 is kept, while 200 and 70000 leave the 502 set above.
            const bool in_range =
                code.is_number_unsigned()
                    ? code.get<std::uint64_t>() >= 400 && code.get<std::uint64_t>() <= 65535
                    : code.get<std::int64_t>() >= 400 && code.get<std::int64_t>() <= 65535;
            if (in_range) step.status = static_cast<std::uint16_t>(code.get<std::int64_t>());
        }
    }
    return step;
}

// Failures before the head are sent as a failed frame; after it they go as an error chunk followed
// by the done frame. A stopped request returns without a closing frame.
void chat(Bridge& bridge, const std::shared_ptr<Runtime>& runtime, const core::Json& body,
          const SendFrame& send, std::stop_token stop) {
    Plan planned = plan(body);
    std::optional<Live> live;
    // A refused or unmatched resume leaves `live` empty, and the request goes on with a new
    // session built from the same plan.
    if (!planned.tool_results.empty()) live = resume(bridge, planned, stop);
    if (stop.stop_requested()) return;
    if (!live) {
        auto opened = open(bridge, runtime, planned, stop);
        if (stop.stop_requested()) return;
        if (!opened) {
            // Only a lost connection gives up the runtime; after another error it stays available
            // to later requests.
            if (connection_lost(opened.error())) forget_runtime(bridge, runtime);
            send(Frame::failed(core::Error::with_status(
                502, std::string(kNoAnswerText) + opened.error().message)));
            return;
        }
        live.emplace(std::move(*opened));
    }
    auto data = [&](const core::Json& c) { return send(Frame::data(event_text(c))); };
    auto fail_with = [&](const std::string& message, std::uint16_t status) {
        data(error_chunk(message, status));
        send(Frame::done());
    };

    if (!send(Frame::head(200))) return;
    Turn turn;
    Requests early;
    for (;;) {
        // No deadline here, so a long answer may take its time; only an event, a stop or the end
        // of the events wakes the loop.
        auto next = live->events().next(stop);
        if (next.got == Subscription::Got::stopped) return;
        if (next.got != Subscription::Got::event) {
            forget_runtime(bridge, runtime);
            fail_with(std::string(kDisconnectedText), 502);
            return;
        }
        const auto& [type, event_data] = next.event;
        // Noted before the event is translated, so a call announced ahead of its message is
        // already in `early` when the tools step comes.
        if (type == "external_tool.requested") note_request(early, event_data);
        Step step = turn.push(type, event_data);
        switch (step.kind) {
            case Step::Kind::emit:
                for (const auto& c : step.chunks)
                    if (!data(c)) return;
                break;
            case Step::Kind::finish:
                // The break leaves only this inner loop; the closing frames are still attempted.
                for (const auto& c : step.chunks)
                    if (!data(c)) break;
                send(Frame::data("data: [DONE]\n\n"));
                send(Frame::done());
                return;
            case Step::Kind::fail:
                fail_with(step.message, step.status);
                return;
            case Step::Kind::await_tools: {
                Collected collected =
                    tool_requests(bridge.timing(), *live, turn, step.ids, early, stop);
                if (stop.stop_requested()) return;
                if (!collected.pending) {
                    fail_with(collected.message, collected.status);
                    return;
                }
                // Added after the wait, so it includes usage reported during it. The order sent is
                // tool calls, finish reason, usage, "[DONE]".
                step.chunks.push_back(turn.usage());
                for (const auto& c : step.chunks)
                    if (!data(c)) return;
                send(Frame::data("data: [DONE]\n\n"));
                send(Frame::done());
                // Moves the session and its request ids into the parked list, stamped with the
                // bridge's clock. `live` must not be used after this.
                park(bridge,
                     {std::move(*live), std::move(*collected.pending), bridge.timing().now()});
                return;
            }
        }
    }
}

}  // namespace connections::copilot
