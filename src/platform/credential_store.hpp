// The system credential store: secrets kept by service and account name.
// Secrets live here and nowhere else; no file ever stands in for it.
//
// The program uses the Secret Service (libsecret, gnome-keyring and the like);
// tests that need no D-Bus use the in-memory store. Both are thread-safe and
// may be called from any thread but the main one (the system store waits on
// D-Bus). Each wait ends early when the calling task's stop is requested.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace platform {

// The Secret Service schema our items are stored under (lookups match on the
// attributes alone, never on this name).
inline constexpr const char* kCredentialSchemaName = "com.ferrant.brindleword.Credential";

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The stored secret; nothing when there is no entry. An error when the
    // store cannot be asked (no Secret Service, a locked keyring, a secret
    // that is not text).
    virtual core::Result<std::optional<std::string>> read(std::string_view service,
                                                          std::string_view account) = 0;
    // Stores or replaces the entry.
    virtual core::Status write(std::string_view service, std::string_view account,
                               std::string_view secret) = 0;
    // Deletes the entry; a missing entry is not an error.
    virtual core::Status erase(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the user's session. The connection is made on first
// use, so a program that never touches a secret never starts a keyring.
std::shared_ptr<CredentialStore> system_credential_store();

// Secrets in process memory, gone at exit. For tests and headless runs.
class MemoryCredentialStore final : public CredentialStore {
  public:
    core::Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) override;
    core::Status write(std::string_view service, std::string_view account,
                       std::string_view secret) override;
    core::Status erase(std::string_view service, std::string_view account) override;

    // Makes every later call fail with `text` (nullopt: work again), to show
    // how callers treat a store that cannot be reached.
    void fail_with(std::optional<std::string> text);
    // Makes only the `nth` write from now on (1 for the next one) fail with
    // `text`, leaving its entry as it was; every other call works. For
    // callers that must undo a batch when one of its writes fails.
    void fail_write(std::size_t nth, std::string text);

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> failure_;
    std::size_t writes_until_failure_ = 0;
    std::string write_failure_;
};

}  // namespace platform
