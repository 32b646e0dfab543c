/*
 * Carries an update from manifest to installed folder. Facility::create validates the settings and
 * parses the key, so the other methods can rely on both. A caller then runs check for a newer
 * release, download for its bytes and install to replace the folder; download and install both go
 * through verify, so unsigned bytes are neither returned nor unpacked. Both network reads share
 * fetch, which turns transport failures and bad statuses into the updater's own texts.
 */
#include "updater/facility.hpp"

#include <cstdlib>

#include "config/context.hpp"
#include "config/signed_version.hpp"

namespace updater {
namespace {

// One GET of the manifest or the package; `what` names it in failure texts.
core::Result<core::Bytes> fetch(const std::string& url, std::string_view what,
                                const Settings& settings, std::uint64_t max_bytes,
                                bool plain_http_in_tests, const ::http::OnPiece& on_piece,
                                std::stop_token stop) {
    ::http::Options options;
    options.connect_timeout = settings.connect_timeout;
    options.stall_timeout = settings.low_speed_time;
    options.follow_redirects = true;
    // The cap differs per call: 1 << 20 is 1048576 bytes for a manifest and 512 << 20 is 536870912
    // for a package, by default. The number appears in the failure text.
    options.max_body = max_bytes;
    options.on_piece = on_piece;
    options.ca_file = settings.ca_file;
    // Plain http needs both the caller's consent and a process that allows test options; the
    // manifest fetch passes false and so stays on HTTPS.
    options.allow_http = plain_http_in_tests && ::http::test_options_allowed();
    auto answer = ::http::perform({"GET", url}, options, stop);
    std::string name(what);
    if (!answer) {
        switch (answer.error().kind) {
            case ::http::Failure::Kind::cancelled:
                return core::fail("cancelled");
            case ::http::Failure::Kind::too_large:
                return core::fail(name + " is larger than the " + std::to_string(max_bytes) +
                                  " bytes allowed");
            default:
                return core::fail("could not download " + name + ": " + answer.error().message);
        }
    }
    // Only a successful answer's body is handed on; an error page is not a package.
    if (answer->status < 200 || answer->status >= 300)
        return core::fail("the update server answered HTTP " + std::to_string(answer->status) +
                          " for " + name);
    return std::move(answer->body);
}

}  // namespace

Settings settings_for(const config::Context& context) {
    Settings s;
    s.endpoints = context.updater.endpoints;
    s.pubkey = context.updater.pubkey;
    s.require_signed_version = context.updater.require_signed_version;
    s.current_version = context.identity.version;
    std::error_code ec;
    // With the error code form a failed read throws nothing and leaves the path empty.
    s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return s;
}

Settings with_test_server(Settings settings, const TestServer& server) {
    // Replaces the whole endpoint list, so the build's own servers are not used as a fallback.
    if (!server.origin.empty()) settings.endpoints = {server.origin + "/brindleword/latest.json"};
    if (!server.pubkey.empty()) settings.pubkey = server.pubkey;
    if (!server.ca_file.empty()) settings.ca_file = server.ca_file;
    return settings;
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
    // A starting value only: create refuses an empty list, so a failed fetch overwrites it before
    // it could be returned.
    core::Error last = core::Error::text("no update address is configured");
    for (const auto& endpoint : settings_.endpoints) {
        auto body = fetch(endpoint, "the release manifest", settings_, settings_.max_manifest_bytes,
                          false, {}, stop);
        // Only a failed fetch moves on to the next endpoint. The first manifest that arrives
        // decides: a parse error is returned, and a version that is not newer ends the search with
        // nullopt. If all fetches fail, the last error is reported.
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
    // On success this yields the signature's trusted comment. The release version comes from the
    // manifest, so comparing it with the signed comment stops an older signed package from being
    // passed off under a newer number.
    auto comment = minisign::verify(key_, package, release.signature);
    if (!comment) return std::unexpected(comment.error());
    if (settings_.require_signed_version)
        SORREL_TRY(config::check_signed_version(*comment, release.version));
    return {};
}

core::Result<core::Bytes> Facility::download(const Release& release,
                                             const ::http::OnPiece& on_piece,
                                             std::stop_token stop) const {
    // The package's address comes from the server; its bytes are trusted only
    // through the signature. Test builds may serve it over plain http.
    auto bytes = fetch(release.url, "the update package", settings_, settings_.max_package_bytes,
                       true, on_piece, stop);
    if (!bytes) return bytes;
    SORREL_TRY(verify(release, *bytes));
    return bytes;
}

core::Result<Installation> Facility::install(const Release& release,
                                             std::span<const std::uint8_t> package) const {
    // The caller passes the bytes in, and nothing ties them to an earlier download, so they are
    // checked here before the disk is touched.
    SORREL_TRY(verify(release, package));
    // Uses the path recorded in the settings, because the link of the running process may name
    // another place once its folder has been replaced.
    auto installation = locate_installation(settings_.executable);
    if (!installation) return installation;
    SORREL_TRY(install_package(package, *installation));
    return installation;
}

}  // namespace updater
