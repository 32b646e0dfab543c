#include <gio/gio.h>
#include <libnotify/notify.h>

#include "core/gobject.hpp"
#include "platform/notifier.hpp"

namespace platform {
namespace {

namespace glib = core::glib;

// Asks the server for its name: whether anything answers.
bool server_info() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
    glib::Freed<char> owned[] = {glib::Freed<char>(name), glib::Freed<char>(vendor),
                                 glib::Freed<char>(version), glib::Freed<char>(spec)};
    return answered;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

bool LibnotifyNotifier::init() {
    return notify_is_initted() || notify_init(app_name_.c_str());
}

core::Status LibnotifyNotifier::show(const std::string& title,
                                                         const std::string& body) {
    std::lock_guard lock(mutex_);
    if (!init()) return core::fail(kNoNotificationService);
    // A fresh notification has no server id yet, so the server adds a new
    // one instead of replacing an earlier notification.
    auto notification = glib::Ref<NotifyNotification>::adopt(
        notify_notification_new(title.c_str(), body.c_str(), nullptr));
    glib::Error error;
    bool shown = notify_notification_show(notification.get(), error.out());
    // The notification listens for the server's "closed" signal, which is
    // delivered on the main loop: it is released there too (when the idle
    // source goes), so the release never races a signal being handled.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
        notification.release(), g_object_unref);
    if (shown) return {};
    std::string text;
    if (error) {
        // The server's own words, without D-Bus's name for the error.
        if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
        text = error.message();
    }
    // No bus, no server on it, or a server that refused this notification.
    if (!server_info() || text.empty()) return core::fail(kNoNotificationService);
    return core::fail(std::move(text));
}

bool LibnotifyNotifier::server_answers() {
    std::lock_guard lock(mutex_);
    return init() && server_info();
}

}  // namespace platform
