// The user's backend session: one opaque token in the system credential
// store, and the small records by which the rest of the program decides
// whether a request still belongs to the account it started for.
//
// Locks, always taken in this order when they nest: the session lock (held
// around every read, replacement and deletion of the stored token) before the
// owner record and before the sign-in slot; the sign-out record is taken
// alone. None is held across a backend call. All operations are short and
// synchronous (the credential store may wait on D-Bus): any thread but the
// main one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/failure.hpp"
#include "core/latest.hpp"
#include "core/runtime.hpp"
#include "platform/credential_store.hpp"

namespace account {

// The credential-store account name of the token.
inline constexpr std::string_view kTokenAccount = "session";
// A sign-out holds the owner's cloud queue back this long.
inline constexpr std::chrono::seconds kSignedOutWindow{600};

// Success when `requested` is not empty and equals `recorded` byte for byte;
// else 409 "account changed".
core::Status check_owner(std::string_view recorded, std::string_view requested);

class Session {
  public:
    using Lock = std::unique_lock<std::mutex>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `address` is the backend's base address: one token per backend.
    Session(std::shared_ptr<platform::CredentialStore> store, std::string address);

    // "BrindleWord " followed by the backend address.
    const std::string& service() const { return service_; }
    // Replaces the monotonic clock of the sign-out record (tests).
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // The session lock.
    Lock lock() { return Lock(session_mutex_); }

    // The stored token. Every store failure counts as no token.
    std::optional<std::string> token_unlocked(const Lock& held);
    std::optional<std::string> token();
    // The token and the generation that belongs to it, read together.
    std::optional<std::pair<std::string, std::uint32_t>> token_with_generation();

    // Deletes the entry only when it still holds exactly `token`, moving the
    // generation first. Store failures are ignored.
    void forget_token_unlocked(const Lock& held, std::string_view token);
    // The same under the session lock: only the rejected token goes, never a
    // newer one.
    void forget_token_if(std::string_view token);

    // Success when the stored token is exactly `token`; else 409.
    core::Status same_file_account(std::string_view token);

    // The owner the backend confirmed for exactly `token`, if any.
    std::optional<std::string> remembered_owner(std::string_view token);
    // Records that the backend confirmed `owner` for `token`: 409 when the
    // stored token is no longer `token` (the session changed meanwhile).
    core::Status remember_owner(std::string_view token, std::string_view owner);

    // The locked first half of a sign-out: the stored token and the epoch,
    // or 409 when the page names another owner than the one confirmed for
    // the stored token.
    core::Result<std::pair<std::optional<std::string>, std::uint32_t>> begin_sign_out(
        std::string_view owner);
    // Ends the local session the caller saw (`token` and `epoch` read a
    // moment before): 409 when either changed since; otherwise moves the
    // epoch, aborts a running sign-in and deletes the token.
    core::Status end_session(const std::optional<std::string>& token, std::uint32_t epoch);
    // After the backend deleted the account: ends the session when the
    // stored token is still `token`; a newer one is left alone.
    void end_deleted_session(std::string_view token);

    // The last sign-out.
    void record_sign_out(std::string owner);
    void clear_sign_out(std::string_view owner);
    // True when `owner` signed out less than 600 seconds ago.
    bool signed_out_recently(std::string_view owner);

    // Whether the local cloud data in `data_dir` belongs to `owner`: the
    // token when it does; 401 without a token; 409 when it cannot be shown
    // (the record "backup-owner.json" is written only for an owner the
    // backend confirmed for the current token in this process); 500 when the
    // record cannot be read or written. Blocks on the file system.
    core::Result<std::string> file_owner(const std::filesystem::path& data_dir,
                                         std::string_view owner);

    // The running sign-in, which a sign-out aborts. Answers the one replaced.
    std::optional<core::TaskHandle> replace_sign_in(core::TaskHandle handle) {
        return sign_in_.replace(std::move(handle));
    }
    // The slot that keeps sign-ins one at a time (sign_in.cpp).
    core::LatestSlot& sign_in_slot() { return sign_in_; }

    // A new sign-in attempt (sign_in.cpp): moves the epoch under the held
    // session lock and answers the attempt's epoch.
    std::uint32_t begin_sign_in(const Lock& held);
    // Stores the session of the attempt started at `epoch` with its owner:
    // 409 when the epoch moved since, 500 with the store's text.
    core::Status store_sign_in(std::string_view token, std::string_view owner, std::uint32_t epoch);

    std::uint32_t epoch() const { return epoch_.load(); }
    std::uint32_t generation() const { return generation_.load(); }

  private:
    std::shared_ptr<platform::CredentialStore> store_;
    std::string service_;

    std::mutex session_mutex_;
    std::mutex owner_mutex_;
    std::optional<std::pair<std::string, std::string>> owner_;  // (token, owner)
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> generation_{0};
    core::LatestSlot sign_in_;
    std::mutex signed_out_mutex_;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> signed_out_;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace account
