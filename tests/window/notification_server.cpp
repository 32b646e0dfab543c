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

GDBusConnection* bus(void* p) {
    return static_cast<GDBusConnection*>(p);
}

// The reply of one call, or nothing (the error's text goes to `error`).
GVariant* call(GDBusConnection* connection, const char* destination, const char* path,
               const char* interface, const char* method, GVariant* args, std::string& error) {
    GError* e = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, destination, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!reply) {
        error = e ? e->message : "no reply";
        if (e) g_error_free(e);
    }
    return reply;
}

}  // namespace

NotificationServer::NotificationServer(const std::string& bus_address) {
    log_ = std::filesystem::temp_directory_path() /
           ("sorrel-notifications-" + std::to_string(getpid()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
    // Debian's dbusmock belongs to the system's Python.
    server_ = Child({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                    {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_address}, {}, log_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot reach the test's bus: " + why);
    }
    bool owned = eventually([&] {
        std::string ignored;
        GVariant* reply =
            call(bus(bus_), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", kName), ignored);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has == TRUE || !server_.running();
    });
    if (!owned || !server_.running())
        throw std::runtime_error("the notification server did not start: " + log());
}

NotificationServer::~NotificationServer() {
    if (bus_) {
        g_dbus_connection_close_sync(bus(bus_), nullptr, nullptr);
        g_object_unref(bus(bus_));
    }
    server_ = Child();
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
}

std::vector<NotificationServer::Notification> NotificationServer::notifications() {
    std::string error;
    GVariant* reply =
        call(bus(bus_), kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls", nullptr, error);
    if (!reply) throw std::runtime_error("the notification server's calls: " + error);
    std::vector<Notification> out;
    GVariantIter* calls = nullptr;
    g_variant_get(reply, "(a(tsav))", &calls);
    guint64 time = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(calls, "(t&sav)", &time, &method, &args)) {
        if (std::string(method) != "Notify") continue;
        std::vector<GVariant*> values;
        GVariant* value = nullptr;
        while ((value = g_variant_iter_next_value(args))) {
            GVariant* inner = g_variant_get_variant(value);
            g_variant_unref(value);
            values.push_back(inner);
        }
        if (values.size() >= 5)
            out.push_back({g_variant_get_string(values[0], nullptr),
                           g_variant_get_uint32(values[1]),
                           g_variant_get_string(values[3], nullptr),
                           g_variant_get_string(values[4], nullptr)});
        for (GVariant* v : values) g_variant_unref(v);
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return out;
}

std::string NotificationServer::log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace window_testing
