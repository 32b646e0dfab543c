// A Copilot chat answer as the page reads any provider's: a session's
// events become an OpenAI-style server-sent-event stream of chunks, sent as
// relay frames (head, data, done, or one failed frame when no session could
// be had). A session that asked for tools is parked for the request that
// brings their results; every other one is released when the answer ends.
//
// Thread: the relayed request's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "connections/copilot/runtime.hpp"
#include "core/json.hpp"

namespace connections {
struct Frame;
}

namespace connections::copilot {

// The content, reasoning or tool-calls delta chunk around `delta`.
core::Json chunk(core::Json delta);

struct Step {
    enum class Kind { emit, await_tools, finish, fail } kind = Kind::emit;
    std::vector<core::Json> chunks;
    std::vector<std::string> ids;  // await_tools: the tool calls asked for
    std::string message;           // fail
    std::uint16_t status = 0;      // fail
};

struct Turn {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool streamed = false;

    Step push(const std::string& type, const core::Json& data);
    core::Json usage() const;
};

// The compact text of one data frame: "data: <json>\n\n".
std::string event_text(const core::Json& chunk);

using SendFrame = std::function<bool(const Frame&)>;

// Answers with `runtime`, parking in and resuming from `bridge`.
void chat(Bridge& bridge, const std::shared_ptr<Runtime>& runtime, const core::Json& body,
          const SendFrame& send, std::stop_token stop);

}  // namespace connections::copilot
