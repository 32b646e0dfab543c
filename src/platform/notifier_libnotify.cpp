#include <gio/gio.h>
#include <libnotify/notify.h>

#include "platform/notifier.hpp"

namespace platform {
namespace {

// Asks the server for its name: whether anything answers.
bool server_info() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

bool LibnotifyNotifier::init() {
    return notify_is_initted() || notify_init(app_name_.c_str());
}

std::expected<void, std::string> LibnotifyNotifier::show(const std::string& title,
                                                         const std::string& body) {
    std::lock_guard lock(mutex_);
    if (!init()) return std::unexpected(kNoNotificationService);
    // A fresh notification has no server id yet, so the server adds a new
    // one instead of replacing an earlier notification.
    NotifyNotification* notification =
        notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    // The notification listens for the server's "closed" signal, which is
    // delivered on the main loop: it is released there too, so the release
    // never races a signal being handled.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            g_object_unref(data);
            return G_SOURCE_REMOVE;
        },
        notification, nullptr);
    if (shown) return {};
    std::string text = error ? error->message : "";
    if (error) {
        // The server's own words, without D-Bus's name for the error.
        if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
        text = error->message;
        g_error_free(error);
    }
    // No bus, no server on it, or a server that refused this notification.
    if (!server_info() || text.empty()) return std::unexpected(kNoNotificationService);
    return std::unexpected(text);
}

bool LibnotifyNotifier::server_answers() {
    std::lock_guard lock(mutex_);
    return init() && server_info();
}

}  // namespace platform
