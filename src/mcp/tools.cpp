/*
 * Sends tools/list and tools/call requests to a server's client under a time limit and turns the
 * answers into what the page gets. Both paths test in the same order: timeout, answer over the
 * transfer cap, then settle, which decides whether the client is dropped; the size of the finished
 * JSON is measured last. A call also passes its argument and approval checks before a client is
 * asked for, and each of its failures carries an outcome that changes from kNotStarted to kUnknown
 * once the request is made.
 */
#include "mcp/tools.hpp"

#include "core/runtime.hpp"
#include "mcp/clients.hpp"
#include "mcp/failures.hpp"

namespace mcp {
namespace {

std::unexpected<CallFailure> call_failed(const core::Error& error, std::string_view outcome) {
    return std::unexpected(CallFailure{account::Failure::of(error), std::string(outcome)});
}

// The shift divides by 1048576, so 4194304 bytes read as "4".
std::string mebibytes() {
    return std::to_string(kMaxAnswerBytes >> 20);
}

// The serialiser's output counted, not kept: a tool page is measured without
// a second copy of it in memory. Past `limit` the walk stops at once.
class CountedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    // Thrown to break out of the serialiser's recursion; too_large catches it, so it never reaches
    // a caller.
    struct Over {};
    explicit CountedOutput(std::size_t limit) : limit_(limit) {}
    void write_character(char) override { add(1); }
    void write_characters(const char*, std::size_t length) override { add(length); }

  private:
    // The limit itself still fits: a count of 4194304 passes and 4194305 throws.
    void add(std::size_t length) {
        count_ += length;
        if (count_ > limit_) throw Over{};
    }
    std::size_t limit_;
    std::size_t count_ = 0;
};

core::Error page_too_large() {
    return Error::with_status(
        413, "MCP 서버에서 받은 도구 목록 한 쪽이 " + mebibytes() + "MB를 넘습니다.");
}

core::Error result_too_large() {
    return Error::with_status(413, "MCP 도구 결과가 " + mebibytes() + "MB를 넘어 받지 않았습니다.");
}

// An answer the transfer stopped at its byte cap is one more answer too large
// to take, not a broken connection: the session stays, and so does the client.
bool over_cap(const Result<core::Json>& result) {
    // Has to be asked before settle, which would drop the client for this kind of error.
    return !result && result.error().holds(Error::Kind::too_large);
}

// Whether a tools/list answer holds a tool list.
bool lists_tools(const core::Json& answer) {
    // The order matters: operator[] on a const object is undefined for a missing key, so contains
    // comes first.
    return answer.is_object() && answer.contains("tools") && answer["tools"].is_array();
}

}  // namespace

core::Json CallFailure::to_json() const {
    core::Json out = failure.to_json();
    out["outcome"] = outcome;
    return out;
}

bool too_large(const core::Json& value) {
    // The serialiser and settings of core::dump_json, so the count is the
    // length of the text the page gets.
    auto counted = std::make_shared<CountedOutput>(kMaxAnswerBytes);
    // Invalid UTF-8 is replaced instead of throwing, so a server's broken text can still be
    // measured.
    nlohmann::detail::serializer<core::Json> out(counted, ' ',
                                                 core::Json::error_handler_t::replace);
    try {
        out.dump(value, false, false, 0);
    } catch (const CountedOutput::Over&) {
        return true;
    }
    return false;
}

// The switch is tested first, so a server that is off is refused even for an approved tool.
core::Status check_call(const McpServer& server, std::string_view tool) {
    if (!server.enabled) return core::fail_status(403, "꺼 둔 MCP 서버입니다: " + server.name);
    if (!server.approved.contains(std::string(tool)))
        return core::fail_status(403, "켜 두지 않은 MCP 도구입니다: " + std::string(tool));
    return {};
}

core::Json model_visible(core::Json result) {
    if (!result.is_object()) return result;
    auto content = result.find("content");
    // With no content items the result passes unchanged, "structuredContent" included, since that
    // may be all it holds.
    if (content == result.end() || !content->is_array() || content->empty()) return result;
    for (core::Json& item : *content) {
        const core::Json* type =
            item.is_object() && item.contains("type") ? &item["type"] : nullptr;
        if (type && type->is_string() && *type == "text") continue;
        // An item without a type, or one that is no object, becomes {"type": null}; an image item
        // becomes {"type": "image"}. The number and order of the items stay the same.
        core::Json kept = type ? *type : core::Json();
        item = core::Json{{"type", std::move(kept)}};
    }
    result.erase("structuredContent");
    return result;
}

Result<core::Json> settle(Module& module, std::string_view name, Result<core::Json> result) {
    if (result) return std::move(*result);
    // An error reply shows that the connection still works, so only the other kinds cost the
    // client.
    if (result.error().kind != Error::Kind::reply) drop_client(module, name);
    return std::unexpected(service_failure(result.error()));
}

core::Result<core::Json> mcp_tools(Module& module, std::string_view name,
                                   std::optional<std::string> cursor, std::stop_token stop) {
    auto client = peer(module, name, stop);
    if (!client) return std::unexpected(std::move(client.error()));
    core::Json params;
    // Without a cursor params stays null; an empty cursor is still sent as one.
    if (cursor) params = {{"cursor", *cursor}};
    auto sent = core::run_within(stop, module.limits.list, [&](std::stop_token limited) {
        return (*client)->request("tools/list", params, limited);
    });
    // The client is dropped here because this path returns without going through settle.
    if (sent.timed_out) {
        drop_client(module, name);
        return core::fail_status(504, std::string(kNoTimelyAnswer));
    }
    if (over_cap(sent.value)) return std::unexpected(page_too_large());
    // Made a protocol error before settle sees it, so an answer of the wrong shape drops the
    // client like a broken connection. It also guarantees the "tools" array moved out below.
    if (sent.value && !lists_tools(*sent.value))
        sent.value = std::unexpected(
            Error::make(Error::Kind::protocol, "the tools/list result holds no tool list"));
    auto result = settle(module, name, std::move(sent.value));
    if (!result) return std::unexpected(std::move(result.error()));

    core::Json page = core::Json::object();
    page["tools"] = std::move((*result)["tools"]);
    auto next = result->find("nextCursor");
    // A missing cursor and one that is not a string both become null.
    page["nextCursor"] = next != result->end() && next->is_string() ? *next : core::Json();
    // Measured on the rebuilt page, so other members of the server's answer do not count. The
    // client is kept.
    if (too_large(page)) return std::unexpected(page_too_large());
    return page;
}

// Every return before the request says kNotStarted and every failure after it says kUnknown, even
// an error reply, because the tool may already have run. A new early return has to keep to that
// split.
std::expected<core::Json, CallFailure> mcp_call(Module& module, std::string_view name,
                                                std::string_view tool, const core::Json& arguments,
                                                std::stop_token stop) {
    if (!arguments.is_object() && !arguments.is_null())
        return call_failed(Error::with_status(400, "도구 인자는 객체여야 합니다."), kNotStarted);
    auto server = find(module, name);
    if (!server) return call_failed(server.error(), kNotStarted);
    // Checked on the server entry just looked up, before peer, so a refused call never gets as far
    // as a client.
    if (auto allowed = check_call(*server, tool); !allowed)
        return call_failed(allowed.error(), kNotStarted);
    auto client = peer(module, name, stop);
    if (!client) return call_failed(client.error(), kNotStarted);

    core::Json params = {{"name", tool}};
    // Null arguments leave the member out instead of sending null.
    if (arguments.is_object()) params["arguments"] = arguments;
    auto sent = core::run_within(stop, module.limits.call, [&](std::stop_token limited) {
        return (*client)->request("tools/call", params, limited);
    });
    if (sent.timed_out) {
        drop_client(module, name);
        return call_failed(Error::with_status(504, "MCP 도구가 제때 끝나지 않았습니다."), kUnknown);
    }
    if (over_cap(sent.value)) return call_failed(result_too_large(), kUnknown);
    auto result = settle(module, name, std::move(sent.value));
    if (!result) return call_failed(result.error(), kUnknown);
    // Reduced first and measured second, so image data that is cut away does not count against the
    // limit.
    core::Json visible = model_visible(std::move(*result));
    if (too_large(visible)) return call_failed(result_too_large(), kUnknown);
    return visible;
}

void register_tool_commands(ipc::Registry& registry, Module& module) {
    using ipc::Runs;
    // The handlers copy this pointer, so the module has to outlive the registry.
    Module* m = &module;
    registry.add<std::string, std::optional<std::string>>(
        "mcp_tools", Runs::task, {"name", "cursor"},
        [m](std::string name, std::optional<std::string> cursor) {
            return account::guarded([&] {
                auto page = mcp_tools(*m, name, std::move(cursor), core::current_stop_token());
                if (!page) return account::Failure::of(page.error()).answer();
                return ipc::Answer::ok(std::move(*page));
            });
        });
    registry.add<std::string, std::string, std::optional<core::Json>>(
        "mcp_call", Runs::task, {"name", "tool", "arguments"},
        [m](std::string name, std::string tool, std::optional<core::Json> arguments) {
            // Catches for itself where mcp_tools uses account::guarded, because the answer must
            // carry an outcome. The exception may come from before or after the request, hence
            // kUnknown.
            try {
                // Absent arguments become null, which mcp_call accepts as a call without any.
                auto result = mcp_call(*m, name, tool, arguments.value_or(core::Json()),
                                       core::current_stop_token());
                if (!result) return ipc::Answer::error(result.error().to_json());
                return ipc::Answer::ok(std::move(*result));
            } catch (const std::exception& e) {
                return ipc::Answer::error(
                    CallFailure{account::Failure::other(e.what()), std::string(kUnknown)}
                        .to_json());
            }
        });
}

}  // namespace mcp
