// The window program updating itself from a per-user install folder: after
// install_update the old process ends, the new version lies in the folder and
// is started once the old one has let go of the one-instance name (started
// earlier, it would hand itself over to the dying process and end), and the
// window comes back where the user left it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "core/gobject.hpp"
#include "core/json.hpp"
#include "integration/update_peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;
using window_testing::Geometry;
using window_testing::Program;
namespace fs = std::filesystem;

constexpr const char* kTitle = "벨록 에디터";
// The application identifier: the one-instance name on the session bus.
constexpr const char* kIdentifier = "com.ferrant.brindleword";

// An install folder holding the build's program. Debug sections stripped:
// the package is packed, signed, downloaded, verified and unpacked within
// the test, and they are most of the file.
void write_install_folder(const fs::path& root) {
    fs::create_directories(root / "bin");
    testing_support::write_file(root / ".sorrel-install", "");
    auto stripped =
        testing_support::run_process("/usr/bin/strip",
                                     {"--strip-debug", "-o", (root / "bin/sorrel").string(),
                                      (testing_support::bin_dir() / "sorrel").string()},
                                     "");
    ASSERT_EQ(stripped.exit_status, 0) << stripped.err;
}

// The process that owns `name` on the bus, if any.
std::optional<pid_t> owner(GDBusConnection* bus, const char* name) {
    core::glib::Variant reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

// The relaunched process is nobody's child here: gone once /proc no longer
// lists it or it waits as a zombie for whoever adopted it.
bool ended(pid_t pid) {
    const std::string text =
        testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(Update, TheInstalledVersionStartsAgainWithTheWindowWhereTheUserLeftIt) {
    testing_support::TempDir home;
    window_testing::Session session(home.path());

    // The release: the same program, told apart by a file of its own.
    fs::path release = home / "release";
    write_install_folder(release);
    testing_support::write_file(release / "released.txt", "1.5.0\n");
    const std::string package = update_peers::tar_folder(release);
    update_peers::Signer signer(home / "keys");
    const std::string signature = signer.sign(package, update_peers::comment_for("1.5.0"));
    const update_peers::Certificate cert = update_peers::make_certificate(home.path());
    auto server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    std::string origin;
    server->Get("/brindleword/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            Json{{"version", "1.5.0"},
                 {"notes", "고친 점"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", origin + "/pkg"}, {"signature", signature}}}}}}
                .dump(),
            "application/json");
    });
    server->Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/gzip");
    });
    update_peers::Running running(std::move(server));
    origin = running.origin("https");

    fs::path install = home / "install";
    write_install_folder(install);
    install = fs::canonical(install);
    // The preloaded library keeps the old process on for a few seconds after
    // it has started the new one (slow_relaunch.cpp).
    Program program(session, {.program = install / "bin/sorrel",
                              .env = {"SORREL_TEST_UPDATE_HOST=" + origin,
                                      "SORREL_TEST_UPDATE_PUBKEY=" + signer.public_key_base64(),
                                      "SORREL_TEST_CA_FILE=" + cert.cert.string(),
                                      std::string("LD_PRELOAD=") + SORREL_SLOW_RELAUNCH}});
    ASSERT_TRUE(program.page_ready()) << program.log();

    // The user moves and resizes the window, and the program takes it in.
    window_testing::XClient x(session.x.display());
    std::optional<unsigned long> w;
    ASSERT_TRUE(window_testing::eventually([&] {
        w = x.find(kTitle);
        return w && x.viewable(*w);
    })) << program.log();
    Json state = program.window();
    const Geometry frame = x.geometry(*w);
    const int border = (frame.width - state["width"].get<int>()) / 2;
    const int title = frame.height - state["height"].get<int>() - 2 * border;
    const Geometry moved{100, 120, 1000, 700};
    x.move_resize(*w, {moved.x - border, moved.y - border, moved.width + 2 * border,
                       moved.height + title + 2 * border});
    ASSERT_TRUE(window_testing::eventually([&] {
        Json s = program.window();
        return Geometry{s["x"].get<int>(), s["y"].get<int>(), s["width"].get<int>(),
                        s["height"].get<int>()} == moved;
    })) << program.window();
    const Geometry moved_frame = x.geometry(*w);

    Json offer =
        window_testing::page_value(program, "return await __sorrel.invoke('check_update');");
    EXPECT_EQ(offer["version"], "1.5.0") << offer;
    EXPECT_EQ(offer["notes"], "고친 점") << offer;
    // In the order the program wrote it.
    EXPECT_EQ(core::dump_json(offer), R"({"version":"1.5.0","notes":"고친 점"})");
    EXPECT_EQ(window_testing::page_value(program,
                                         "const seen = [];"
                                         "await __sorrel.invoke('download_update',"
                                         "  {progress: new __sorrel.Channel((f) => seen.push(f))});"
                                         "return seen.at(-1);"),
              1.0);
    // The program ends while installing, so the answer may never come back.
    (void)program.eval("window.installing = __sorrel.request('install_update'); return true;");
    ASSERT_EQ(program.process().wait(60s), 0)
        << program.eval("return await window.installing;").value_or(Json()) << "\n"
        << program.log();

    const std::string bounds =
        testing_support::read_file(session.data_dir() / "main-window-bounds.json");
    EXPECT_EQ(bounds, R"({"x":100.0,"y":120.0,"width":1000.0,"height":700.0})");
    EXPECT_EQ(testing_support::read_file(install / "released.txt"), "1.5.0\n");
    EXPECT_TRUE(fs::is_regular_file(install / ".sorrel-install"));

    // The new version owns the one-instance name, runs from the install
    // folder, and shows its window at the moved bounds.
    auto owned_bus = core::glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        session.bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    GDBusConnection* bus = owned_bus.get();
    ASSERT_NE(bus, nullptr);
    std::optional<pid_t> relaunched;
    EXPECT_TRUE(window_testing::eventually([&] {
        relaunched = owner(bus, kIdentifier);
        return relaunched.has_value();
    })) << "nothing owns "
        << kIdentifier << "\n"
        << program.log();
    owned_bus.reset();
    ASSERT_TRUE(relaunched);
    // It has no close guard: SIGTERM ends it, whatever the checks below say.
    struct Ender {
        pid_t pid;
        ~Ender() {
            kill(pid, SIGTERM);
            EXPECT_TRUE(window_testing::eventually([&] { return ended(pid); }));
        }
    } ender{*relaunched};
    EXPECT_NE(*relaunched, program.process().pid());
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*relaunched) + "/exe", ec),
              install / "bin/sorrel");
    EXPECT_TRUE(window_testing::eventually([&] {
        w = x.find(kTitle);
        return w && x.viewable(*w) && x.geometry(*w) == moved_frame;
    })) << "the new version's window never showed at the moved bounds\n"
        << program.log();
}

}  // namespace
