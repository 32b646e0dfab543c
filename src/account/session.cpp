/*
 * Guards one stored token and decides whether work begun under an account may still act on it.
 * Each check rereads the credential store under the session lock and compares the token itself, so
 * a replaced token is noticed. The epoch moves when a session ends or a sign-in begins, the
 * generation when the token is deleted or replaced. A sign-out runs in two halves: begin_sign_out
 * takes a snapshot of token and epoch, and end_session acts only if both still hold.
 */
#include "account/session.hpp"

namespace account {

core::Status check_owner(std::string_view recorded, std::string_view requested) {
    if (requested.empty() || requested != recorded) return std::unexpected(account_changed_error());
    return {};
}

Session::Session(std::shared_ptr<platform::CredentialStore> store, std::string address)
    : store_(std::move(store)), service_("BrindleWord " + std::move(address)) {}

std::optional<std::string> Session::token_unlocked(const Lock&) {
    auto stored = store_->read(service_, kTokenAccount);
    if (!stored) return std::nullopt;
    return std::move(*stored);
}

// Takes the session lock, which is not recursive: a caller already holding it must use
// token_unlocked, or it deadlocks.
std::optional<std::string> Session::token() {
    Lock held = lock();
    return token_unlocked(held);
}

std::optional<std::pair<std::string, std::uint32_t>> Session::token_with_generation() {
    Lock held = lock();
    auto token = token_unlocked(held);
    if (!token) return std::nullopt;
    // The generation moves only under this lock, so the pair cannot mix an old token with a newer
    // number.
    return std::pair{std::move(*token), generation_.load()};
}

void Session::forget_token_unlocked(const Lock& held, std::string_view token) {
    auto stored = token_unlocked(held);
    if (!stored || *stored != token) return;
    // The generation moves before the entry goes, so a reader holding the
    // lock never sees the old generation without the old token.
    generation_.fetch_add(1);
    (void)store_->erase(service_, kTokenAccount);
}

void Session::forget_token_if(std::string_view token) {
    Lock held = lock();
    forget_token_unlocked(held, token);
}

core::Status Session::same_file_account(std::string_view token) {
    auto stored = this->token();
    if (!stored || *stored != token) return std::unexpected(account_changed_error());
    return {};
}

std::optional<std::string> Session::remembered_owner(std::string_view token) {
    std::lock_guard guard(owner_mutex_);
    // The record may outlive its token; comparing the token keeps an old owner from answering for
    // a new session.
    if (owner_ && owner_->first == token) return owner_->second;
    return std::nullopt;
}

core::Status Session::remember_owner(std::string_view token, std::string_view owner) {
    Lock held = lock();
    auto stored = token_unlocked(held);
    if (!stored || *stored != token) return std::unexpected(account_changed_error());
    // The session lock stays held here, so the token just compared cannot be replaced before its
    // owner is recorded.
    std::lock_guard guard(owner_mutex_);
    owner_.emplace(std::string(token), std::string(owner));
    return {};
}

core::Result<std::pair<std::optional<std::string>, std::uint32_t>> Session::begin_sign_out(
    std::string_view owner) {
    Lock held = lock();
    auto stored = token_unlocked(held);
    {
        std::lock_guard guard(owner_mutex_);
        // Only an owner confirmed for the stored token is checked: without
        // one there is nothing the page could contradict.
        if (stored && owner_ && owner_->first == *stored) {
            auto checked = check_owner(owner_->second, owner);
            if (!checked) return std::unexpected(std::move(checked.error()));
        }
    }
    return std::pair{std::move(stored), epoch_.load()};
}

core::Status Session::end_session(const std::optional<std::string>& token, std::uint32_t epoch) {
    Lock held = lock();
    if (epoch != epoch_.load()) return std::unexpected(account_changed_error());
    auto stored = token_unlocked(held);
    // Compares optionals: no token then and none now counts as unchanged, so a sign-out without a
    // token still moves the epoch and cancels a running sign-in.
    if (stored != token) return std::unexpected(account_changed_error());
    epoch_.fetch_add(1);
    sign_in_.cancel();
    if (token) forget_token_unlocked(held, *token);
    return {};
}

void Session::end_deleted_session(std::string_view token) {
    Lock held = lock();
    auto stored = token_unlocked(held);
    if (!stored || *stored != token) return;
    // Any sign-in still running carries the older epoch, so its store_sign_in answers 409.
    epoch_.fetch_add(1);
    forget_token_unlocked(held, token);
}

void Session::record_sign_out(std::string owner) {
    std::lock_guard guard(signed_out_mutex_);
    // One record only: after A and then B sign out, signed_out_recently(A) is false.
    signed_out_.emplace(std::move(owner), clock_());
}

void Session::clear_sign_out(std::string_view owner) {
    std::lock_guard guard(signed_out_mutex_);
    if (signed_out_ && signed_out_->first == owner) signed_out_.reset();
}

bool Session::signed_out_recently(std::string_view owner) {
    std::lock_guard guard(signed_out_mutex_);
    if (!signed_out_ || signed_out_->first != owner) return false;
    // Whole seconds elapsed, as the window is counted.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - signed_out_->second);
    // 599.9 seconds truncate to 599 and still count as recent; exactly 600 do not.
    return elapsed < kSignedOutWindow;
}

}  // namespace account
