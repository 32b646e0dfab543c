// A private Secret Service for one test process: its own D-Bus session bus
// (dbus-run-session) with gnome-keyring started and unlocked in a throwaway
// home folder. The process's DBUS_SESSION_BUS_ADDRESS points at it while the
// session lives, so libsecret here and every child process (the driver,
// secret-tool) talk to this keyring and never to the user's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace account_testing {

class KeyringSession {
  public:
    KeyringSession();  // throws when the keyring cannot be started
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

  private:
    testing_support::TempDir home_;
    testing_support::TempDir runtime_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// The secret of the item with these attributes, as secret-tool (a person's
// tool) finds it in the session's keyring; none when there is no such item.
std::optional<std::string> secret_lookup(const std::string& service, const std::string& account);

}  // namespace account_testing
