// HTTP GET for the updater, on libcurl: the manifest and the package. Blocking;
// call from a task thread. Every transfer has a connect time-out and a
// low-speed limit (a stalled server must not hold a command forever) and ends
// early when the stop token is requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace updater::http {

struct Options {
    // Extra trust anchors (test builds); the system's otherwise.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds connect_timeout{15};
    // A transfer that moves less than one byte a second for this long fails.
    std::chrono::seconds low_speed_time{30};
    // Schemes the address and every redirect may use ("https" or "http,https").
    std::string protocols = "https";
    // A body larger than this fails as soon as that is known.
    std::uint64_t max_bytes = 1 << 20;
};

// Told of every received chunk: its length and the total size (present only
// when the response carries a Content-Length header).
using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// The body of a successful (2xx) answer. `what` names the resource in error
// texts ("the release manifest", "the update package").
core::Result<core::Bytes> get(const std::string& url, std::string_view what, const Options& options,
                              const OnChunk& on_chunk, std::stop_token stop);

}  // namespace updater::http
