/*
 * Assembles the application context from compiled-in constants and the build settings passed in,
 * and answers lookups on it. The version text is the one value that can fail to parse, and it is
 * checked before the windows, policy, updater and access tables are filled in.
 */
#include "config/context.hpp"

#include "config/build_settings.hpp"

namespace config {

// The pointer refers into `windows`, so it holds only while that vector is unchanged; an unknown
// label gives null.
const WindowConfig* Context::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::string Context::csp_header() const {
    std::string out;
    // The map iterates in name order, so the text comes out the same whatever the insertion order:
    // "base-uri 'none'; connect-src …; default-src 'self'; …".
    for (const auto& [directive, sources] : csp) {
        if (!out.empty()) out += "; ";
        out += directive + " " + sources;
    }
    return out;
}

std::string Context::release_name() const {
    return "brindleword@" + identity.version;
}

}  // namespace config

namespace run {

BuildSettings BuildSettings::standard() {
    return {config::build::kUpdateHost, config::build::kUpdatePubkey,
            config::build::kCrashReportOrigin, config::build::kCrashReportDsn};
}

core::Result<config::Context> inner() {
    return inner(BuildSettings::standard());
}

core::Result<config::Context> inner(const BuildSettings& build) {
    using namespace config;
    Context ctx;
    ctx.identity = {kProductName, build::kVersion, kIdentifier};

    auto version = parse_semver(build::kVersion);
    if (!version) return core::fail(std::string("invalid version text: ") + build::kVersion);
    ctx.package = {kProductName, *version, "you",
                   std::string(kProductName) + " desktop application", "sorrel"};

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = kProductName;
    main.width = 1280.0;
    main.height = 800.0;
    main.min_width = 720.0;
    main.center = true;
    main.prevent_overflow = true;
    main.title_bar_style = TitleBarStyle::overlay;
    main.hidden_title = true;
    ctx.windows.push_back(main);

    const std::string& crash_origin = build.crash_report_origin;
    // The crash origin joins connect-src only when set and brings its own leading blank, so an
    // empty setting leaves no double space.
    ctx.csp = {
        {"base-uri", "'none'"},
        {"connect-src", "'self' ipc: http://ipc.localhost" +
                            (crash_origin.empty() ? std::string() : " " + crash_origin) +
                            " data: blob:"},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        {"form-action", "'none'"},
        {"img-src", "'self' data: blob:"},
        {"object-src", "'none'"},
        {"script-src", "'self' 'wasm-unsafe-eval'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"worker-src", "'self' blob:"},
    };

    // An address that is not HTTPS is the updater's to refuse, when the page
    // asks for an update; it is no reason to stop the whole program.
    std::string host = build.update_host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    // Trailing slashes are gone by now, so a host ending in "/" or "//" gives the same address as
    // one without.
    ctx.updater.endpoints = {host + "/brindleword/latest.json"};
    ctx.updater.pubkey = build.update_pubkey;
    ctx.updater.require_signed_version = true;

    ctx.crash_report_dsn = build.crash_report_dsn;
    ctx.access = access::build_tables();
    return ctx;
}

}  // namespace run
