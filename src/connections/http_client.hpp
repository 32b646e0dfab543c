// The one HTTP client of the AI connections (and of the Copilot bridge):
// every request goes out through http::perform with these options. No
// redirects are followed, a connection must be made within 20 s, idle
// connections get TCP keep-alive probes every 15 s, and there is no overall
// or stall limit: callers add a per-request limit where they want one, so a
// long streamed answer is never cut off. All requests share one pool of
// connections; one left idle for 30 s is closed right then, not only when
// the pool is next used.
#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"

namespace connections {

struct HttpClient {
    http::Options options;
};

inline constexpr std::chrono::seconds kIdleConnectionLimit{30};

// The process's one client, built on first use and never changed after;
// every call shares its pool and copies its options to add its own limits.
const HttpClient& http_client();

// The client's failure text for the page: never the address.
std::string client_error_text(const http::Failure& failure);

// One application/x-www-form-urlencoded POST of `pairs` (token endpoints)
// through the shared client, with `headers` beside the content type, a 30 s
// limit and a 1 MiB answer: the answer whatever its status, or 502 with the
// client's text when it could not be had.
core::Result<http::Response> post_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs,
    std::vector<http::Header> headers, std::stop_token stop);

}  // namespace connections
