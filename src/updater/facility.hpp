// The self-updater: reads the release manifest, compares versions, downloads
// the package and verifies its minisign signature (and the version its trusted
// comment names) before anything is unpacked, then replaces the per-user
// install folder. Every error text is the updater's own and reaches the page
// unchanged. Blocking network and file work: task threads only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"

namespace config {
struct Context;
}

namespace updater {

struct Settings {
    std::vector<std::string> endpoints;  // HTTPS addresses of the release manifest
    std::string pubkey;                  // Base64 of the minisign public-key file
    bool require_signed_version = true;
    std::string current_version;
    std::string platform = std::string(kPlatform);
    // The running program, read at start-up before any update could move it.
    std::filesystem::path executable;
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds low_speed_time{30};
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
};

// The settings of this build, from the application context.
Settings settings_for(const config::Context& context);

// Another update server for tests: its origin (the manifest's path is added),
// its public key and one more trusted CA. An empty field keeps the build's.
struct TestServer {
    std::string origin;
    std::string pubkey;
    std::filesystem::path ca_file;
};
// `settings` pointed at `server`.
Settings with_test_server(Settings settings, const TestServer& server);

class Facility {
  public:
    // Fails when the settings cannot work: no HTTPS endpoint or no usable key.
    static core::Result<Facility> create(Settings settings);

    // The release the manifest offers when it is newer than the running
    // version; nullopt when there is none.
    core::Result<std::optional<Release>> check(std::stop_token stop) const;
    // Streams the package, telling `on_piece` of every piece, then verifies it.
    core::Result<core::Bytes> download(const Release& release, const ::http::OnPiece& on_piece,
                                       std::stop_token stop) const;
    // Verifies the bytes again, then replaces the install folder with them.
    // Answers the installation that now holds the new version.
    core::Result<Installation> install(const Release& release,
                                       std::span<const std::uint8_t> package) const;

  private:
    Facility(Settings settings, minisign::PublicKey key)
        : settings_(std::move(settings)), key_(key) {}
    core::Status verify(const Release& release, std::span<const std::uint8_t> package) const;

    Settings settings_;
    minisign::PublicKey key_;
};

}  // namespace updater
