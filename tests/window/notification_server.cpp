/*
 * Runs a mock notification daemon on a test's own bus and reads back the notifications that
 * programs sent to it. The constructor starts the daemon with its output in a log file, opens a
 * separate connection to the same bus and returns once the daemon owns its name, so a program
 * started afterwards finds it. Reading goes over that connection: the mock lists its recorded
 * calls, and the Notify ones are turned into plain values. When startup fails, the log's text goes
 * into the exception.
 */
#include "window/notification_server.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace window_testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The reply of one call, or nothing (the error's text goes to `error`).
core::glib::Variant call(GDBusConnection* connection, const char* destination, const char* path,
                         const char* interface, const char* method, GVariant* args,
                         std::string& error) {
    // The call blocks for at most ten seconds. `error` is written only on failure, so on success
    // it keeps what the caller had in it.
    core::glib::Error e;
    core::glib::Variant reply(
        g_dbus_connection_call_sync(connection, destination, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, e.out()));
    if (!reply) error = e ? e.message() : "no reply";
    return reply;
}

}  // namespace

NotificationServer::NotificationServer(const std::string& bus_address) {
    // The process id and the object's address keep the logs of parallel test runs, and of several
    // servers in one process, apart.
    log_ = std::filesystem::temp_directory_path() /
           ("sorrel-notifications-" + std::to_string(getpid()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
    // Debian's dbusmock belongs to the system's Python.
    server_ = Child({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                    {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_address}, {}, log_);
    core::glib::Error error;
    bus_ = core::glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!bus_)
        throw std::runtime_error(std::string("cannot reach the test's bus: ") + error.message());
    // Also stops when the child has exited, so a daemon that dies at once is reported at once
    // instead of after the full wait. That is why running() is checked again below.
    bool owned = eventually([&] {
        std::string ignored;
        auto reply =
            call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName), ignored);
        // Stays FALSE when the call itself fails, which makes that a reason to try again.
        gboolean has = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &has);
        return has == TRUE || !server_.running();
    });
    if (!owned || !server_.running())
        throw std::runtime_error("the notification server did not start: " + log());
}

NotificationServer::~NotificationServer() {
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    server_ = Child();
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(log_, ignored);
}

std::vector<NotificationServer::Notification> NotificationServer::notifications() {
    std::string error;
    auto reply =
        call(bus_.get(), kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls", nullptr, error);
    if (!reply) throw std::runtime_error("the notification server's calls: " + error);
    std::vector<Notification> out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(tsav))", &iter);
    core::glib::Owned<GVariantIter, g_variant_iter_free> calls(iter);
    guint64 time = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    // The loop frees `args` and reuses it on each turn, and `method` is borrowed from the reply.
    // Leaving the loop early would make freeing `args` the caller's task.
    while (g_variant_iter_loop(calls.get(), "(t&sav)", &time, &method, &args)) {
        if (std::string(method) != "Notify") continue;
        std::vector<core::glib::Variant> values;
        // Each element is a variant boxed in another, so it is unwrapped once to reach the string
        // or number inside.
        while (core::glib::Variant value{g_variant_iter_next_value(args)})
            values.emplace_back(g_variant_get_variant(value.get()));
        // The highest index read is 4, hence at least five arguments. Index 2, the icon, is left
        // out.
        if (values.size() >= 5)
            out.push_back({g_variant_get_string(values[0].get(), nullptr),
                           g_variant_get_uint32(values[1].get()),
                           g_variant_get_string(values[3].get(), nullptr),
                           g_variant_get_string(values[4].get(), nullptr)});
    }
    return out;
}

// Reads the file afresh on each call, so it shows the output up to now; a file that cannot be
// opened gives an empty string.
std::string NotificationServer::log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace window_testing
