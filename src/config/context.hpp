// The application context: everything the shell starts from, fixed at build
// time and read-only for the life of the process. There is no configuration
// file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "config/semver.hpp"
#include "core/error.hpp"

namespace config {

inline constexpr const char* kProductName = "벨록 에디터";
inline constexpr const char* kIdentifier = "com.ferrant.brindleword";

struct Identity {
    std::string product_name;
    std::string version;  // as text
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;  // the build package name
};

enum class TitleBarStyle { visible, transparent, overlay };

// One window of the window list. Only the settings the program relies on are
// kept; all others are the shell's defaults.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool center = false;
    bool prevent_overflow = false;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    bool hidden_title = false;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true;
    bool drag_drop_enabled = true;
    bool fullscreen = false, maximized = false;
};

struct UpdaterSettings {
    // Addresses of the release manifest. The updater refuses any that is not
    // HTTPS when it is used; the program starts either way.
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 minisign public key
    bool require_signed_version = true;
};

struct Context {
    Identity identity;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    // Content security policy: directive name -> sources separated by blanks.
    std::map<std::string, std::string> csp;
    UpdaterSettings updater;
    // The crash-report address (DSN) the crash reporter sends to.
    std::string crash_report_dsn;
    access::Tables access;

    const WindowConfig* window(std::string_view label) const;
    // The policy as one header value, directives joined by "; ".
    std::string csp_header() const;
    // The crash reporter's release name: "brindleword@" + version.
    std::string release_name() const;
};

}  // namespace config

namespace run {
// The values a build is configured with (CMake cache variables).
struct BuildSettings {
    std::string update_host;
    std::string update_pubkey;
    std::string crash_report_origin;
    std::string crash_report_dsn;
    // This build's own.
    static BuildSettings standard();
};

// Builds the application context with this build's settings, or with
// `build`. Performs no I/O and reads no environment; fails only when one of
// the fixed values does not parse.
core::Result<config::Context> inner();
core::Result<config::Context> inner(const BuildSettings& build);
}  // namespace run
