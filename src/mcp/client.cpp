#include "mcp/client.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/text_case.hpp"
#include "mcp/sse.hpp"

namespace mcp {
namespace {

using Kind = Error::Kind;

// Headers the transport sets itself; a custom header of such a name is left
// out rather than sent twice.
bool transport_header(std::string_view name) {
    for (std::string_view own : {"content-type", "accept", "mcp-session-id", "mcp-protocol-version",
                                 "content-length", "host"})
        if (core::equal_ignoring_ascii_case(name, own)) return true;
    return false;
}

bool contains_fold(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (core::equal_ignoring_ascii_case(text.substr(i, word.size()), word)) return true;
    return false;
}

// The reply to `id` in a message (or a batch of them), if it holds one.
core::Json* reply_in(core::Json& message, std::int64_t id) {
    if (message.is_array()) {
        for (core::Json& item : message)
            if (core::Json* found = reply_in(item, id)) return found;
        return nullptr;
    }
    if (!message.is_object() || message.contains("method")) return nullptr;
    auto it = message.find("id");
    if (it == message.end() || !it->is_number_integer() || it->get<std::int64_t>() != id)
        return nullptr;
    return &message;
}

// The refusals one reply stream may cause, every request of a batch counted.
// A server may ask for anything in any number; past these its requests stay
// unanswered, and the reply the client waits for may still come.
constexpr int kMaxRefusals = 16;

// Answers each request the server sent in `message` (or in a batch of them)
// to `send`, while `left` allows, counting each answer off it. The client
// has no handler of its own, so every request gets the JSON-RPC answer for
// an unknown method; left unanswered, the server would wait on it, and the
// reply the client waits for might never come.
template <class Send>
void refuse_requests(const core::Json& message, int& left, Send&& send) {
    if (left <= 0) return;
    if (message.is_array()) {
        for (const core::Json& item : message) {
            if (left <= 0) return;
            refuse_requests(item, left, send);
        }
        return;
    }
    if (!message.is_object()) return;
    auto method = message.find("method");
    auto id = message.find("id");
    if (method == message.end() || id == message.end() || !(id->is_string() || id->is_number()))
        return;
    --left;
    send(core::Json{{"jsonrpc", "2.0"},
                    {"id", *id},
                    {"error", {{"code", -32601}, {"message", "Method not found"}}}});
}

// A reply's result, or its error object as an error of kind reply. Takes
// the reply whole: a result (a long tool list) is moved out, not copied.
Result<core::Json> outcome_of(core::Json&& reply) {
    if (auto error = reply.find("error"); error != reply.end()) {
        Error out = Error::make(Kind::reply, "the server answered with an error");
        if (error->is_object()) {
            if (auto text = error->find("message"); text != error->end() && text->is_string())
                out.message = text->get<std::string>();
            if (auto code = error->find("code"); code != error->end() && code->is_number_integer())
                out.code = code->get<std::int64_t>();
        }
        return std::unexpected(std::move(out));
    }
    auto result = reply.find("result");
    if (result == reply.end())
        return fail(Kind::protocol, "the reply holds neither result nor error");
    return std::move(*result);
}

Error from_http(const http::Failure& failure, std::uint64_t cap) {
    switch (failure.kind) {
        case http::Failure::Kind::cancelled:
            return Error::make(Kind::cancelled, "the request was cancelled");
        case http::Failure::Kind::too_large:
            return Error::make(Kind::too_large, "the answer is larger than the " +
                                                    std::to_string(cap) + " bytes allowed");
        default:
            return Error::make(Kind::network, failure.message);
    }
}

}  // namespace

bool known_protocol_version(std::string_view version) {
    return version == kProtocolVersion || version == "2025-06-18" || version == "2025-03-26";
}

Result<std::shared_ptr<Client>> Client::start(Endpoint endpoint, std::stop_token stop) {
    auto client = std::make_shared<Client>(std::move(endpoint));
    core::Json init = {{"jsonrpc", "2.0"},
                       {"id", client->next_id_++},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", kProtocolVersion},
                         {"capabilities", core::Json::object()},
                         {"clientInfo", {{"name", "BrindleWord"}, {"version", "1.0"}}}}}};
    auto result = client->post(init, init["id"].get<std::int64_t>(), stop);
    if (!result) return std::unexpected(std::move(result.error()));
    std::string version;
    if (auto it = result->find("protocolVersion"); it != result->end() && it->is_string())
        version = it->get<std::string>();
    if (!known_protocol_version(version))
        return fail(Kind::protocol, "the server speaks protocol revision \"" + version +
                                        "\", which is not supported");
    client->version_ = std::move(version);
    core::Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    SORREL_TRY(client->post(initialized, std::nullopt, stop));
    return client;
}

Result<core::Json> Client::request(std::string_view method, core::Json params,
                                   std::stop_token stop) {
    if (!live()) return fail(Kind::session_ended, "the connection has ended");
    std::int64_t id = next_id_++;
    core::Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    auto answer = post(message, id, stop);
    if (!answer && answer.error().kind != Kind::reply)
        return std::unexpected(
            Error::wrap(Kind::request, std::string(method) + " failed", std::move(answer.error())));
    return answer;
}

Result<core::Json> Client::post(const core::Json& message, std::optional<std::int64_t> id,
                                std::stop_token stop) {
    std::optional<std::string> token;
    if (endpoint_.authorizer) {
        auto current = endpoint_.authorizer->access_token(stop);
        if (!current) return std::unexpected(std::move(current.error()));
        token = std::move(*current);
    }
    auto answer = post_once(message, id, token, stop);
    // A refused token is renewed once; a second refusal stands.
    if (!answer && answer.error().kind == Kind::unauthorized && token) {
        auto renewed = endpoint_.authorizer->renewed(*token, stop);
        if (!renewed)
            return std::unexpected(Error::wrap(Kind::unauthorized, answer.error().message,
                                               std::move(renewed.error())));
        answer = post_once(message, id, *renewed, stop);
    }
    return answer;
}

Result<core::Json> Client::post_once(const core::Json& message, std::optional<std::int64_t> id,
                                     const std::optional<std::string>& token,
                                     std::stop_token stop) {
    std::string body = core::dump_json(message);
    http::Request request{"POST", endpoint_.url, {}, core::as_bytes(body)};
    for (const http::Header& h : endpoint_.headers) {
        if (transport_header(h.name)) continue;
        if (token && core::equal_ignoring_ascii_case(h.name, "authorization")) continue;
        request.headers.push_back(h);
    }
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    if (!session_.empty()) request.headers.push_back({"Mcp-Session-Id", session_});
    if (!version_.empty()) request.headers.push_back({"MCP-Protocol-Version", version_});
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});

    // Only the stream of a request is read for the server's requests. A
    // posted answer or notification is due a 202 and no body; a request a
    // server sends in reply to one anyway stays unanswered: each answer would
    // be one more post, and a server that asks again every time would make
    // them nest without end.
    int refusals_left = id ? kMaxRefusals : 0;

    // The reply is taken from the stream as soon as it arrives; the rest of
    // the stream (if the server keeps it open) is not waited for.
    long status = 0;
    bool streamed = false;
    std::optional<core::Json> reply;
    std::optional<Error> broken;
    std::string json_body;
    SseReader events([&](std::string_view type, std::string_view data) {
        if (!type.empty() && type != "message") return true;
        auto parsed = core::parse_json(data);
        if (!parsed) {
            broken = Error::make(Kind::protocol, "the server sent an event that is not JSON (" +
                                                     parsed.error().message + ")");
            return false;
        }
        if (id)
            if (core::Json* found = reply_in(*parsed, *id)) {
                reply = std::move(*found);
                return false;
            }
        // Sent on a connection of its own while this stream waits: the
        // server may hold the reply back until it has the answer.
        refuse_requests(*parsed, refusals_left,
                        [&](const core::Json& answer) { (void)post(answer, std::nullopt, stop); });
        return true;
    });

    http::Options options;
    options.connect_timeout = endpoint_.connect_timeout;
    options.stall_timeout = std::chrono::seconds(0);
    options.follow_redirects = false;
    options.allow_loopback_http = true;
    options.max_body = endpoint_.max_answer;
    options.connections = connections_;
    const bool initialize = message.value("method", "") == "initialize";
    options.on_head = [&](const http::Response& head) {
        const long code = head.status;
        status = code;
        for (const auto& h : head.headers) {
            if (core::equal_ignoring_ascii_case(h.name, "content-type"))
                streamed = contains_fold(h.value, "text/event-stream");
            if (initialize && code >= 200 && code < 300 &&
                core::equal_ignoring_ascii_case(h.name, "mcp-session-id"))
                session_ = h.value;
        }
        return true;
    };
    options.on_body = [&](std::span<const std::uint8_t> piece) {
        if (status < 200 || status >= 300 || !streamed) {
            json_body.append(core::as_text(piece));
            return true;
        }
        return events.feed(core::as_text(piece));
    };

    auto answer = http::perform(request, options, stop);
    if (reply) return outcome_of(std::move(*reply));
    if (broken) return std::unexpected(std::move(*broken));
    if (!answer) return std::unexpected(from_http(answer.error(), endpoint_.max_answer));
    status = answer->status;

    if (status == 401) {
        std::string text = "the server demands authorization (HTTP 401)";
        return fail(Kind::unauthorized, std::move(text));
    }
    if (status == 403) {
        const std::string* challenge = answer->header("WWW-Authenticate");
        if (challenge && contains_fold(*challenge, "insufficient_scope"))
            return fail(Kind::insufficient_scope,
                        "the server says the granted scope is insufficient (HTTP 403)");
    }
    if (status == 404 && !session_.empty()) {
        ended_ = true;
        return fail(Kind::session_ended, "the server has ended the session (HTTP 404)");
    }
    if (status >= 300 && status < 400)
        return fail(Kind::refused, "the server answered with a redirect (HTTP " +
                                       std::to_string(status) + "), which is not followed");
    if (status < 200 || status >= 300)
        return fail(Kind::refused, "the server answered HTTP " + std::to_string(status));

    if (initialize && session_.empty())
        if (const std::string* session = answer->header("Mcp-Session-Id")) session_ = *session;
    if (!id) return core::Json();
    if (streamed) return fail(Kind::protocol, "the event stream ended without the reply");
    if (status == 202 || status == 204 || json_body.empty())
        return fail(Kind::protocol, "the server answered without the reply");
    auto parsed = core::parse_json(json_body);
    if (!parsed)
        return fail(Kind::protocol,
                    "the server's answer is not JSON (" + parsed.error().message + ")");
    core::Json* found = reply_in(*parsed, *id);
    if (!found) return fail(Kind::protocol, "the server's answer holds no reply to the request");
    return outcome_of(std::move(*found));
}

}  // namespace mcp
