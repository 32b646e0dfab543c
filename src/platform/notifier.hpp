// Desktop notifications: one interface, two implementations. The desktop's
// notification service (LibnotifyNotifier, org.freedesktop.Notifications
// through libnotify) and a stand-in that records what it was asked to show
// (RecordingNotifier, for tests).
//
// Threads: every call is a synchronous D-Bus round trip to the notification
// server, so call from the blocking pool, never from the main thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Shows a new notification (never one that replaces an earlier one). The
    // error's message is a text for the user.
    virtual core::Status show(const std::string& title,
                                                  const std::string& body) = 0;
    // True when a notification server answers on the session bus.
    virtual bool server_answers() = 0;
};

// libnotify on the session bus. `app_name` is the application name the
// server shows beside each notification.
class LibnotifyNotifier final : public Notifier {
  public:
    explicit LibnotifyNotifier(std::string app_name);

    core::Status show(const std::string& title,
                                          const std::string& body) override;
    bool server_answers() override;

  private:
    bool init();

    std::string app_name_;
    // libnotify keeps process-wide state (its name, its bus proxy) that it
    // does not lock: calls take this one at a time.
    std::mutex mutex_;
};

// Records every notification. Answers `failure` when one is set, and
// `answers` for the server check. Thread-safe.
class RecordingNotifier final : public Notifier {
  public:
    struct Shown {
        std::string title;
        std::string body;
        bool operator==(const Shown&) const = default;
    };

    explicit RecordingNotifier(bool answers = true, std::optional<std::string> failure = {})
        : answers_(answers), failure_(std::move(failure)) {}

    core::Status show(const std::string& title,
                                          const std::string& body) override;
    bool server_answers() override;
    std::vector<Shown> shown() const;
    int checks() const;

  private:
    bool answers_;
    std::optional<std::string> failure_;
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    int checks_ = 0;
};

// What a notifier answers when no notification service can be reached.
inline constexpr const char* kNoNotificationService = "데스크톱 알림 서비스에 연결할 수 없습니다.";

}  // namespace platform
