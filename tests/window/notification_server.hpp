// A desktop notification server on a test's private session bus: python3-
// dbusmock's notification daemon, which answers like a real server and keeps
// every call it received.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gobject.hpp"
#include "window/desktop.hpp"

namespace window_testing {

class NotificationServer {
  public:
    struct Notification {
        std::string app_name;
        std::uint32_t replaces_id = 0;
        std::string summary;
        std::string body;
    };

    // Starts the server on the bus at `bus_address` and waits until it owns
    // its name there.
    explicit NotificationServer(const std::string& bus_address);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Every notification it was asked to show, in order.
    std::vector<Notification> notifications();
    std::string log() const;

  private:
    std::filesystem::path log_;
    Child server_;
    core::glib::Ref<GDBusConnection> bus_;
};

}  // namespace window_testing
