// Where object-storage requests may go. A release build knows only the
// configured host suffix; a test build may replace it, send every storage
// host to a loopback port and trust a test CA, the way the backend endpoint
// takes its test CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "account/backend_settings.hpp"

namespace account {

// The domain suffix shared by every host of the object-storage service
// (a deployment setting, SORREL_STORAGE_HOST_SUFFIX).
inline constexpr std::string_view STORAGE_HOST_SUFFIX = settings::kStorageHostSuffix;

struct StorageRoute {
#if defined(SORREL_TEST_SEAMS)
    std::string suffix{STORAGE_HOST_SUFFIX};
    // Every storage host is reached at 127.0.0.1 on this port.
    std::optional<std::uint16_t> loopback_port;
    // Trusted instead of the system's roots.
    std::optional<std::filesystem::path> ca_file;
    // The unit of the pauses before a share upload's completion is asked
    // again (5 s, then 10 s).
    std::chrono::milliseconds retry_unit{5000};
    std::string_view host_suffix() const {
        return suffix;
    }
    std::chrono::milliseconds retry_pause_unit() const {
        return retry_unit;
    }
#else
    std::chrono::milliseconds retry_pause_unit() const {
        return std::chrono::seconds(5);
    }
    std::string_view host_suffix() const {
        return STORAGE_HOST_SUFFIX;
    }
#endif
};

}  // namespace account
