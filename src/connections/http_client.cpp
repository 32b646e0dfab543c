#include "connections/http_client.hpp"

#include <limits>

namespace connections {

account::Outcome<HttpClient> http_client() {
    HttpClient client;
    http::Options& o = client.options;
    o.connect_timeout = std::chrono::seconds(20);
    o.total_timeout = std::chrono::milliseconds(0);
    o.stall_timeout = std::chrono::seconds(0);
    o.follow_redirects = false;
    o.keep_alive = std::chrono::seconds(15);
    o.max_body = std::numeric_limits<std::uint64_t>::max();
    // Test builds point the provider addresses at plain-http loopback peers.
    o.allow_http = http::test_options_allowed();
    return client;
}

std::string client_error_text(const http::Failure& failure) {
    return failure.message;
}

}  // namespace connections
