#include "config/context.hpp"

#include "config/build_settings.hpp"

namespace config {

const WindowConfig* Context::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::string Context::csp_header() const {
    std::string out;
    for (const auto& [directive, sources] : csp) {
        if (!out.empty()) out += "; ";
        out += directive + " " + sources;
    }
    return out;
}

std::string Context::release_name() const { return "brindleword@" + identity.version; }

}  // namespace config

namespace run {

core::Result<config::Context> inner() {
    using namespace config;
    Context ctx;
    ctx.identity = {kProductName, kVersion, kIdentifier};

    auto version = parse_semver(kVersion);
    if (!version) return core::fail(std::string("invalid version text: ") + kVersion);
    ctx.package = {kProductName, *version, "you", std::string(kProductName) + " desktop application",
                   "sorrel"};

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

    std::string crash_origin = build::kCrashReportOrigin;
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

    std::string host = build::kUpdateHost;
    while (!host.empty() && host.back() == '/') host.pop_back();
    ctx.updater.endpoints = {host + "/brindleword/latest.json"};
    ctx.updater.pubkey = build::kUpdatePubkey;
    ctx.updater.require_signed_version = true;
    for (const auto& endpoint : ctx.updater.endpoints)
        if (!endpoint.starts_with("https://"))
            return core::fail("update endpoint must use HTTPS: " + endpoint);

    ctx.crash_report_dsn = build::kCrashReportDsn;
    ctx.access = access::build_tables();
    return ctx;
}

}  // namespace run
