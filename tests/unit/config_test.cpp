/*
 * Checks the configuration code against fixed expectations: which command names a window may call,
 * how the version in a signed comment is compared with an offered one, how semantic versions
 * parse, and what the built-in context holds. The access tests share one set of tables, built on
 * first use, and mostly query it through a helper that stands for the main window. The other tests
 * share no state. Several expectations are literal counts and strings, so a deliberate change to
 * the command lists or the context has to be repeated here.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/access.hpp"
#include "config/context.hpp"
#include "config/semver.hpp"
#include "config/signed_version.hpp"

namespace acl = config::access;

namespace {
const acl::Tables& tables() {
    static const acl::Tables t = acl::build_tables();
    return t;
}
// Holds everything but the name at values that are accepted, so a refusal can only come from the
// name.
bool from_main(std::string_view name) {
    return acl::allowed(tables(), {name, "main", "main", true, ""});
}
}  // namespace

TEST(Access, GrantsExactlyTheListedNames) {
    // Sets drop duplicates, so the sizes below count distinct names.
    std::set<std::string_view> names(acl::program_commands().begin(),
                                     acl::program_commands().end());
    EXPECT_EQ(names.size(), 152u);
    std::set<std::string_view> shell(acl::shell_commands().begin(), acl::shell_commands().end());
    EXPECT_EQ(shell.size(), 99u);
    // 152 + 99 = 251, so these three numbers have to be kept in step.
    EXPECT_EQ(tables().allowed.size(), 251u);
    EXPECT_TRUE(names.contains("app_store_update"));
}

TEST(Access, CheckTable) {
    struct Case {
        std::string_view name;
        bool allowed;
    };
    // Near misses stand beside accepted names: a capital letter, a trailing space or two swapped
    // letters is enough for a refusal. Plugin commands are decided one by one, not per plugin:
    // window|set_fullscreen passes while window|set_title does not.
    const Case cases[] = {
        {"read_document_file", true},
        {"set_close_guard", true},
        {"Set_close_guard", false},
        {"set_close_guard ", false},
        {"read_documnet_file", false},
        {"plugin:dialog|message", true},
        {"plugin:dialog|open", false},
        {"plugin:dialog|save", false},
        {"plugin:window|set_fullscreen", true},
        {"plugin:window|start_dragging", true},
        {"plugin:window|set_title", false},
        {"plugin:window|close", false},
        {"plugin:app|set_app_theme", true},
        {"plugin:app|version", true},
        {"plugin:app|exit", false},
        {"plugin:app|app_hide", false},
        {"plugin:clipboard-manager|read_text", true},
        {"plugin:clipboard-manager|write_text", true},
        {"plugin:clipboard-manager|write_html", true},
        {"plugin:clipboard-manager|read_image", false},
        {"plugin:clipboard-manager|clear", false},
        {"plugin:opener|open_url", false},
        {"plugin:updater|check", false},
        {"plugin:window-state|save_window_state", false},
        {"plugin:log|log", false},
        {acl::kChannelDataCommand, true},
    };
    for (const auto& c : cases) EXPECT_EQ(from_main(c.name), c.allowed) << c.name;
}

TEST(Access, OtherWindowsAndRemotePagesAreRefused) {
    for (std::string_view name : {"read_document_file", "plugin:window|title"}) {
        EXPECT_FALSE(acl::allowed(tables(), {name, "second", "second", true, ""})) << name;
        // The labels are those of the main window here, so only the false flag and the address
        // differ from from_main. A loopback address earns no exception.
        EXPECT_FALSE(
            acl::allowed(tables(), {name, "main", "main", false, "http://127.0.0.1:8080/"}))
            << name;
    }
    // A plain label has to match whole and in the same case; a shared prefix is not enough.
    EXPECT_FALSE(acl::pattern_matches("main", "main2"));
    EXPECT_FALSE(acl::pattern_matches("main", "Main"));
}

TEST(SignedVersion, Table) {
    struct Case {
        std::string comment;
        std::string offered;
        bool ok;
    };
    // Tabs separate the fields. A leading v is ignored on either side, and a comment without a
    // version field is refused.
    const Case cases[] = {
        {"timestamp:1700000000\tfile:sorrel.tar.gz\tversion:1.4.1", "1.4.1", true},
        {"timestamp:1700000000\tversion:v1.4.1", "1.4.1", true},
        {"version:1.4.1", "v1.4.1", true},
        {"version:1.4.2", "1.4.1", false},
        {"timestamp:1700000000\tfile:sorrel.tar.gz", "1.4.1", false},
        {"", "1.4.1", false},
        {"version:1.4.1+build.5", "1.4.1", false},        // build metadata counts
        {"version:nightly", "nightly", true},             // not semantic: byte comparison
        {"version:1.4.1\tversion:1.4.2", "1.4.1", true},  // the first field decides
    };
    for (const auto& c : cases) {
        auto r = config::check_signed_version(c.comment, c.offered);
        EXPECT_EQ(r.has_value(), c.ok) << c.comment << " / " << c.offered;
    }
}

TEST(SemVer, Parse) {
    auto v = config::parse_semver("1.4.0-rc.1+b7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->pre, "rc.1");
    EXPECT_EQ(v->build, "b7");
    // One fault each: no patch number, a leading zero, an empty pre-release, a numeric pre-release
    // part with a leading zero, letters for numbers, a fourth number, nothing at all.
    for (const char* bad : {"1.4", "01.4.0", "1.4.0-", "1.4.0-01", "a.b.c", "1.4.0.0", ""})
        EXPECT_FALSE(config::parse_semver(bad)) << bad;
}

TEST(Context, FixedValues) {
    auto ctx = run::inner();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->identity.product_name, "벨록 에디터");
    EXPECT_EQ(ctx->identity.version, "1.4.0");
    EXPECT_EQ(ctx->identity.identifier, "com.ferrant.brindleword");
    EXPECT_EQ(ctx->package.package_name, "sorrel");
    EXPECT_EQ(ctx->release_name(), "brindleword@1.4.0");
    const auto* main = ctx->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->width, 1280.0);
    EXPECT_EQ(main->height, 800.0);
    EXPECT_EQ(main->min_width, 720.0);
    // Unset, which is different from a minimum of zero.
    EXPECT_FALSE(main->min_height);
    EXPECT_EQ(main->title, "벨록 에디터");
    EXPECT_EQ(ctx->csp.size(), 10u);
    EXPECT_EQ(ctx->csp.at("script-src"), "'self' 'wasm-unsafe-eval'");
    EXPECT_TRUE(ctx->csp.at("connect-src").starts_with("'self' ipc: http://ipc.localhost"));
    EXPECT_TRUE(ctx->csp.at("connect-src").ends_with("data: blob:"));
    ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
    EXPECT_TRUE(ctx->updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(ctx->updater.endpoints[0].ends_with("/brindleword/latest.json"));
    EXPECT_TRUE(ctx->updater.require_signed_version);
}
