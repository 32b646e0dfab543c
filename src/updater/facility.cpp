#include "updater/facility.hpp"

#include <cstdlib>

#include "config/context.hpp"
#include "config/signed_version.hpp"

namespace updater {

Settings settings_for(const config::Context& context) {
    Settings s;
    s.endpoints = context.updater.endpoints;
    s.pubkey = context.updater.pubkey;
    s.require_signed_version = context.updater.require_signed_version;
    s.current_version = context.identity.version;
    std::error_code ec;
    s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
#ifdef SORREL_TEST_SEAMS
    if (const char* host = std::getenv("SORREL_TEST_UPDATE_HOST"); host && *host)
        s.endpoints = {std::string(host) + "/brindleword/latest.json"};
    if (const char* key = std::getenv("SORREL_TEST_UPDATE_PUBKEY"); key && *key) s.pubkey = key;
    if (const char* ca = std::getenv("SORREL_TEST_CA_FILE"); ca && *ca) s.ca_file = ca;
#endif
    return s;
}

core::Result<Facility> Facility::create(Settings settings) {
    if (settings.endpoints.empty()) return core::fail("no update address is configured");
    for (const auto& endpoint : settings.endpoints)
        if (!endpoint.starts_with("https://"))
            return core::fail("the update address must use HTTPS: " + endpoint);
    if (settings.pubkey.empty())
        return core::fail("this build has no update public key, so it cannot update itself");
    auto key = minisign::parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    return Facility(std::move(settings), *key);
}

core::Result<std::optional<Release>> Facility::check(std::stop_token stop) const {
    http::Options options{settings_.ca_file, settings_.connect_timeout, settings_.low_speed_time,
                          "https", settings_.max_manifest_bytes};
    core::Error last = core::Error::text("no update address is configured");
    for (const auto& endpoint : settings_.endpoints) {
        auto body = http::get(endpoint, "the release manifest", options, {}, stop);
        if (!body) {
            last = body.error();
            continue;
        }
        auto release = parse_manifest(core::as_text(*body), settings_.platform);
        if (!release) return std::unexpected(release.error());
        if (!is_newer(release->version, settings_.current_version)) return std::nullopt;
        return std::optional<Release>(std::move(*release));
    }
    return std::unexpected(last);
}

core::Status Facility::verify(const Release& release, std::span<const std::uint8_t> package) const {
    auto comment = minisign::verify(key_, package, release.signature);
    if (!comment) return std::unexpected(comment.error());
    if (settings_.require_signed_version)
        SORREL_TRY(config::check_signed_version(*comment, release.version));
    return {};
}

core::Result<core::Bytes> Facility::download(const Release& release, const http::OnChunk& on_chunk,
                                             std::stop_token stop) const {
    // The package's address comes from the server; the signature, not the
    // scheme, is what makes its bytes trusted. Other schemes (file:, …) stay off.
    http::Options options{settings_.ca_file, settings_.connect_timeout, settings_.low_speed_time,
                          "http,https", settings_.max_package_bytes};
    auto bytes = http::get(release.url, "the update package", options, on_chunk, stop);
    if (!bytes) return bytes;
    SORREL_TRY(verify(release, *bytes));
    return bytes;
}

core::Result<Installation> Facility::install(const Release& release,
                                             std::span<const std::uint8_t> package) const {
    SORREL_TRY(verify(release, package));
    auto installation = locate_installation(settings_.executable);
    if (!installation) return installation;
    SORREL_TRY(install_package(package, *installation));
    return installation;
}

}  // namespace updater
