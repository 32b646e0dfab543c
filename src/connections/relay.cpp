/*
 * Turns a page's request into an HTTP call with the connection's credentials and streams the
 * answer back as frames. ai_connection_fetch checks the request, builds a Prepared and hands it to
 * RelayTable::track, which starts a task running relay. From there body bytes go from the HTTP
 * callbacks through take_text into Frame::to_json and onto the channel. The module's table is the
 * shared state: a task removes its own entry when it ends, while ai_connection_cancel takes the
 * entry out earlier and stops the task.
 */
#include "connections/relay.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "connections/copilot.hpp"
#include "connections/http_client.hpp"
#include "connections/tokens.hpp"
#include "core/encoding.hpp"

namespace connections {
namespace {

bool control_or_space(gunichar c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || g_unichar_isspace(c) ||
           g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR;
}

}  // namespace

core::Json Frame::to_json() const {
    core::Json out = core::Json::object();
    switch (kind) {
        case Kind::head:
            out["kind"] = "head";
            out["status"] = status;
            break;
        case Kind::data:
            out["kind"] = "data";
            out["text"] = text;
            break;
        case Kind::failed:
            out["kind"] = "failed";
            failure.write_into(out);
            break;
        case Kind::done:
            out["kind"] = "done";
            break;
    }
    return out;
}

// Text that is not valid UTF-8 is refused too. The path is appended directly to a base address, so
// it has to read as a plain path: "/v1/models" passes, "//host/x", "/v1/../x" and "/v1/%2E%2E/x"
// do not.
bool check_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
    if (path.find("..") != std::string_view::npos) return false;
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("%2e") != std::string::npos) return false;
    if (path.find('#') != std::string_view::npos) return false;
    if (path.find("://") != std::string_view::npos) return false;
    // Must come before the loop below: g_utf8_next_char takes its step from the lead byte alone,
    // so a broken sequence could carry p past the end.
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
    for (const char* p = path.data(); p < path.data() + path.size(); p = g_utf8_next_char(p))
        if (control_or_space(g_utf8_get_char(p))) return false;
    return true;
}

std::vector<http::Header> auth_headers(Kind kind, const std::optional<std::string>& key) {
    if (!key || key->empty()) return {};
    switch (kind) {
        case Kind::openai:
        case Kind::openrouter:
        case Kind::compatible:
            return {{"authorization", "Bearer " + *key}};
        case Kind::anthropic:
            return {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}};
        case Kind::gemini:
            return {{"x-goog-api-key", *key}};
        // Nothing here even with a stored secret: relay adds the ChatGPT bearer token once it has
        // one, and Copilot requests leave through copilot::fetch.
        case Kind::chatgpt:
        case Kind::copilot:
            return {};
    }
    return {};
}

core::Error bad(std::string_view text) {
    return core::Error::with_status(400, std::string(text));
}

// Called after each piece is appended to carry. With the bytes 61 C3 it returns "a" and keeps C3;
// when A9 arrives, carry is C3 A9 and comes back whole as "é".
std::string take_text(std::string& carry) {
    // A NUL in an answer is a character, not the end of the text: a check
    // that stops there would take a character split after it for a broken
    // one.
    core::Utf8Start start = core::utf8_start(carry);
    if (start.valid == carry.size()) return std::exchange(carry, {});
    if (start.cut_short) {
        std::string text = carry.substr(0, start.valid);
        carry.erase(0, start.valid);
        return text;
    }
    // The broken bytes are not just a cut-off end, so waiting for more would not repair them;
    // everything goes out now.
    return core::utf8_lossy(std::exchange(carry, {}));
}

std::uint32_t RelayTable::track(core::TaskPool& tasks, Work work) {
    std::uint32_t id = next_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // Under the lock the task's own removal also takes: the entry is in the
    // table before the task can remove it.
    core::TaskHandle handle =
        tasks.spawn([id, table = shared_from_this(), work = std::move(work)](std::stop_token stop) {
            // Removal sits in a destructor so that the entry goes whether work returns or throws.
            struct Remove {
                std::uint32_t id;
                std::stop_token stop;
                RelayTable& table;
                ~Remove() {
                    std::lock_guard lock(table.mutex_);
                    auto it = table.requests_.find(id);
                    // Only its own entry: after a wrap the id may name a newer one.
                    if (it != table.requests_.end() && it->second.token() == stop)
                        table.requests_.erase(it);
                }
            } remove{id, stop, *table};
            work(stop);
        });
    requests_.insert_or_assign(id, std::move(handle));
    return id;
}

void RelayTable::cancel(std::uint32_t number) {
    std::optional<core::TaskHandle> running;
    {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(number);
        if (it == requests_.end()) return;
        running = std::move(it->second);
        requests_.erase(it);
    }
    // Runs after the lock is released, so nothing the cancel triggers has to wait for this table's
    // mutex. The task's own removal later finds no entry of its own and does nothing.
    running->cancel();
}

std::uint32_t track(const Module& module, RelayTable::Work work) {
    return module.relays->track(module.tasks, std::move(work));
}

void ai_connection_cancel(const Module& module, std::uint32_t number) {
    module.relays->cancel(number);
}

std::string base_address(const Module& module, const Connection& connection) {
    const Settings& s = module.settings;
    switch (connection.kind) {
        case Kind::openai:
        case Kind::chatgpt:
            return s.openai_base;
        case Kind::anthropic:
            return s.anthropic_base;
        case Kind::gemini:
            return s.gemini_base;
        case Kind::openrouter:
            return s.openrouter_base;
        case Kind::compatible:
            return connection.url;
        case Kind::copilot:
            return {};
    }
    return {};
}

// Unless it is cancelled or the channel stops accepting, a request ends with one closing frame,
// failed or done. A failed frame can come without a head, as when no ChatGPT token could be had.
void relay(const Module& module, const std::string& id, Prepared prepared,
           const ipc::Channel& channel, std::stop_token stop) {
    auto send = [&](const Frame& frame) {
        // A cancelled request sends nothing more.
        return !stop.stop_requested() && channel.send(frame.to_json());
    };
    // The token is fetched in this task, not in ai_connection_fetch, so waiting for it does not
    // hold back the request id, and the request's stop covers it.
    if (prepared.chatgpt) {
        auto token = chatgpt_access(module, id, stop);
        if (!token) {
            send(Frame::failed(std::move(token.error())));
            return;
        }
        prepared.request.headers.push_back({"authorization", "Bearer " + *token});
    }
    http::Options options = http_client().options;
    options.allow_loopback_http = prepared.loopback_http;
    if (!module.settings.test_ca_file.empty()) options.ca_file = module.settings.test_ca_file;
    // headed picks the error wording and tells whether a head is still owed; channel_gone records
    // a refused frame, so that no closing frame is tried.
    bool headed = false;
    bool channel_gone = false;
    std::string carry;
    options.on_head = [&](const http::Response& head) {
        headed = true;
        if (send(Frame::head(static_cast<std::uint16_t>(head.status)))) return true;
        channel_gone = true;
        return false;
    };
    options.on_body = [&](std::span<const std::uint8_t> piece) {
        carry.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        std::string text = take_text(carry);
        // Empty text can mean that the piece held only the start of a character; no frame is sent
        // and the transfer goes on.
        if (text.empty() || send(Frame::data(std::move(text)))) return true;
        channel_gone = true;
        return false;
    };
    prepared.request.body = core::as_bytes(prepared.body);
    auto answer = http::perform(prepared.request, options, stop);
    // In both cases this side ended the request, so an error from perform is not reported as the
    // service's.
    if (stop.stop_requested() || channel_gone) return;
    if (!answer) {
        const char* what =
            headed ? "AI 서비스 응답이 끊겼습니다: " : "AI 서비스에 연결하지 못했습니다: ";
        send(
            Frame::failed(core::Error::with_status(502, what + client_error_text(answer.error()))));
        return;
    }
    if (!headed && !send(Frame::head(static_cast<std::uint16_t>(answer->status)))) return;
    // What is left is a character the end of the answer cut off; no later piece can complete it,
    // so it goes out as U+FFFD.
    if (!carry.empty() && !send(Frame::data(core::utf8_lossy(carry)))) return;
    send(Frame::done());
}

// Refusals here are the command's own error, before a task or id exists; later failures arrive as
// frames. A connection without a key is not refused: auth_headers then adds nothing.
core::Result<std::uint32_t> ai_connection_fetch(const Module& module, std::string_view id,
                                                std::string_view method, std::string_view path,
                                                std::optional<std::string> body,
                                                const ipc::Channel& channel) {
    if (!check_path(path)) return std::unexpected(bad(kBadPathText));
    auto connection = find(module, id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (connection->kind == Kind::copilot)
        return copilot::fetch(module, id, method, path, body, channel);
    auto key = read_key(module, id);
    if (!key) return std::unexpected(std::move(key.error()));
    std::string address = base_address(module, *connection) + std::string(path);
    if (method != "GET" && method != "POST") return std::unexpected(bad(kBadMethodText));

    Prepared prepared;
    prepared.request.method = std::string(method);
    prepared.request.url = std::move(address);
    prepared.request.headers = auth_headers(connection->kind, *key);
    if (body) {
        prepared.request.headers.push_back({"content-type", "application/json"});
        prepared.body = std::move(*body);
    }
    // curl adds its own defaults unless told not to: only what the page and
    // the provider's credentials ask for goes out.
    prepared.request.headers.push_back({"Accept", ""});
    if (method == "POST" && !body) prepared.request.headers.push_back({"Content-Type", ""});
    prepared.chatgpt = connection->kind == Kind::chatgpt;
    prepared.loopback_http = connection->kind == Kind::compatible;
    // The task outlives this call, so it takes its own copies of the id and the channel. module is
    // captured by reference and must outlive the relayed tasks.
    std::string connection_id(id);
    return track(module, [&module, connection_id, prepared = std::move(prepared),
                          channel](std::stop_token stop) mutable {
        relay(module, connection_id, std::move(prepared), channel, stop);
    });
}

}  // namespace connections
