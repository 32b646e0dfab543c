/*
 * Signs the user in to GitHub with the OAuth device flow and stores the result as the Copilot
 * connection. device_token requests a code, hands it to the page through send_code, opens the
 * browser and polls until GitHub gives a token, refuses, or the time runs out. sign_in then saves
 * the connection and caches the access token under the saved id. The clock, the waiting and the
 * browser opener come from the host.
 */
#include "connections/copilot/sign_in.hpp"

#include <algorithm>

#include "connections/http_client.hpp"
#include "core/json_reader.hpp"
#include "loopback/callback.hpp"

namespace connections::copilot {
namespace jr = core::json_reader;

core::Result<DeviceCode> DeviceCode::parse(std::string_view text) {
    auto node = jr::parse(text);
    if (!node) return core::fail(node.error().text());
    DeviceCode code;
    const jr::Field fields[] = {jr::string_field("device_code", code.device_code),
                                jr::string_field("user_code", code.user_code),
                                jr::string_field("verification_uri", code.verification_uri),
                                jr::u64_field("expires_in", code.expires_in),
                                {"interval", false, [&code](const jr::Node& n) -> jr::ReadStatus {
                                     // A null interval leaves code.interval empty, and
                                     // device_token then starts at 5 seconds.
                                     if (n.kind() == jr::Node::Kind::null) return {};
                                     auto value = jr::read_u64(n);
                                     if (!value) return std::unexpected(std::move(value.error()));
                                     code.interval = *value;
                                     return {};
                                 }}};
    if (auto read = jr::read_record(*node, "struct DeviceCode", fields); !read)
        return core::fail(read.error().text());
    return code;
}

namespace {

// Seconds from GitHub, as a wait this program is willing to make: at least
// one second, at most kMaxInterval.
std::uint64_t interval_of(std::uint64_t seconds) {
    return std::clamp<std::uint64_t>(seconds, 1, kMaxInterval);
}

core::Result<DeviceCode> request_device_code(const Module& module, std::stop_token stop) {
    auto answer =
        post_form(github_url(module, kDeviceCodePath),
                  {{"client_id", module.settings.github_client_id}, {"scope", "read:user"}},
                  {{"accept", "application/json"}}, std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto code = DeviceCode::parse(core::as_text(answer->body));
    // The parse error's text is dropped for one fixed message; a failed request above keeps its
    // own error.
    if (!code) return core::fail_status(502, std::string(kNoCodeText));
    return std::move(*code);
}

}  // namespace

core::Result<TokenReply> device_token(const Module& module, const SignInHost& host,
                                      const SendCode& send_code, std::stop_token stop) {
    if (module.settings.github_client_id.empty())
        return core::fail_status(412, std::string(kNoClientText));
    auto code = request_device_code(module, stop);
    if (!code) return std::unexpected(std::move(code.error()));
    send_code(
        core::Json{{"userCode", code->user_code}, {"verificationUri", code->verification_uri}});
    // The page already shows the code and the address: a browser that does
    // not open is no failure.
    (void)loopback::open_url(code->verification_uri, host.opener, host.blocking, stop);
    if (stop.stop_requested()) return core::fail_canceled();

    // The lifetime is capped before it becomes a signed duration, so a huge expires_in can neither
    // overflow the deadline nor stretch the polling past kMaxExpiresIn.
    const auto deadline =
        host.now() + std::chrono::seconds(std::min(code->expires_in, kMaxExpiresIn));
    std::uint64_t interval = code->interval ? interval_of(*code->interval) : 5;
    std::uint64_t failures = 0;
    const std::string url = github_url(module, kTokenPath);
    while (true) {
        if (host.now() >= deadline) return core::fail_status(408, std::string(kExpiredText));
        // The wait comes before the first poll too, when the user has hardly had time to enter the
        // code.
        if (!host.sleep(stop, std::chrono::seconds(interval))) return core::fail_canceled();
        auto reply = github_form(url,
                                 {{"client_id", module.settings.github_client_id},
                                  {"device_code", code->device_code},
                                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}},
                                 stop);
        if (!reply) {
            if (stop.stop_requested()) return core::fail_canceled();
            // A network fault, or an answer that is no token reply, is
            // retried for about a minute.
            if (++failures * interval > 59)
                return core::fail_status(502, std::string(kUnreachableText));
            continue;
        }
        failures = 0;
        if (reply->access_token) return std::move(*reply);
        const std::string error = reply->error.value_or("");
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // The new interval holds for the later polls as well. Without one from GitHub it grows
            // by 5, as from 5 to 10, with kMaxInterval as the limit.
            interval = reply->interval ? interval_of(*reply->interval) : interval_of(interval + 5);
            continue;
        }
        if (error == "expired_token") return core::fail_status(408, std::string(kExpiredText));
        if (error == "access_denied") return core::fail_status(401, std::string(kDeniedText));
        // Polling goes on only for the two answers above, so any other error is final; GitHub's
        // description is preferred to the bare error code.
        return core::fail_status(401, "GitHub에 로그인하지 못했습니다(" +
                                          reply->error_description.value_or(error) + ").");
    }
}

core::Result<Connection> sign_in(const Module& module, const SignInHost& host,
                                 const SendCode& send_code, std::stop_token stop) {
    auto reply = device_token(module, host, send_code, stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Just one token is stored, the refresh token when there is one. device_token succeeds only
    // with an access_token, which is why it is dereferenced unchecked here and below.
    Grant grant;
    if (reply->refresh_token)
        grant.refresh = *reply->refresh_token;
    else
        grant.access = *reply->access_token;

    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    // Signing in again updates the first Copilot connection in the list instead of adding a second
    // one.
    auto first = std::find_if(list->begin(), list->end(),
                              [](const Connection& c) { return c.kind == Kind::copilot; });
    Connection connection =
        first != list->end()
            ? *first
            : Connection{"", Kind::copilot, std::string(kConnectionName), "", core::Json(nullptr)};
    // A stop that came during the last poll stores nothing.
    if (stop.stop_requested()) return core::fail_canceled();
    auto saved = save(module, std::move(connection), grant.text());
    if (!saved) return std::unexpected(std::move(saved.error()));
    auto held = TOKENS.lock(stop);
    if (!held) return core::fail_canceled();
    // The id is read from saved, as connection was moved into save and a new one had an empty id.
    // The held lock is passed along, so TOKENS must be locked before this call.
    cache_token(saved->id, *reply->access_token, reply->expires_in, *held);
    return saved;
}

}  // namespace connections::copilot
