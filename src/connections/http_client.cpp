#include "connections/http_client.hpp"

#include <limits>

#include "connections/store.hpp"

namespace connections {
namespace {

HttpClient build() {
    HttpClient client;
    http::Options& o = client.options;
    o.connect_timeout = std::chrono::seconds(20);
    o.total_timeout = std::chrono::milliseconds(0);
    o.stall_timeout = std::chrono::seconds(0);
    o.follow_redirects = false;
    o.keep_alive = std::chrono::seconds(15);
    o.max_body = std::numeric_limits<std::uint64_t>::max();
    o.connections = std::make_shared<http::Connections>(kIdleConnectionLimit);
    // Test builds point the provider addresses at plain-http loopback peers.
    o.allow_http = http::test_options_allowed();
    return client;
}

}  // namespace

const HttpClient& http_client() {
    // Building cannot fail, so the first call's client is kept until the
    // process ends (never destroyed: tasks may still use it at exit).
    static const HttpClient& CLIENT = *new HttpClient(build());
    return CLIENT;
}

std::string client_error_text(const http::Failure& failure) {
    return failure.message;
}

core::Result<http::Response> post_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs,
    std::vector<http::Header> headers, std::stop_token stop) {
    http::Options options = http_client().options;
    options.total_timeout = std::chrono::seconds(30);
    options.max_body = 1 << 20;
    std::string body = form(pairs);
    headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    http::Request request{"POST", url, std::move(headers), core::as_bytes(body)};
    auto answer = http::perform(request, options, std::move(stop));
    if (!answer) return core::fail_status(502, client_error_text(answer.error()));
    return std::move(*answer);
}

}  // namespace connections
