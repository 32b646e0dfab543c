/*
 * Decides whether a request to terminate goes through at once or is first put to the page, and
 * settles a session end that was held back meanwhile. The page keeps the close guard current; when
 * the guard blocks, it gets a close request, acknowledges it, then cancels or quits through the
 * commands below. The state is shared through atomics, and whoever swaps session_end_ from true to
 * false is the one that settles it.
 */
#include "quit/quit.hpp"

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace quit {

// The first host registered stays; later calls change nothing. Only its address is kept, so it
// must outlive its use here.
void Protocol::guard_terminate(Host& host) {
    Host* expected = nullptr;
    host_.compare_exchange_strong(expected, &host);
}

Reply Protocol::should_terminate(Reason reason) {
    Host* host = host_.load();
    if (!host) return Reply::now;
    bool session_end = reason == Reason::session_end;
    std::uint8_t guard = close_guard_.load();
    bool confirmation = guard & kConfirmationRequired;
    bool upload_or_tabs = guard & (kPendingUpload | kReopenTabs);
    // A session end waits only for a required confirmation, never for a
    // pending upload or tabs to reopen.
    if (!confirmation && (session_end || !upload_or_tabs)) {
        host->delete_written_drafts();
        host->install_update_on_quit();
        return Reply::now;
    }
    // Set before the request goes out, so that a quick cancel or quit from the page already finds
    // a session end to settle.
    if (session_end) session_end_.store(true);
    std::uint32_t n = close_requests_.fetch_add(1) + 1;
    host->emit_close_request();
    // Tests the stored flag, not the reason, so an ordinary quit arriving while a session end is
    // held is watched too.
    if (session_end_.load()) {
        host->spawn([this, n](std::stop_token stop) { request_close(n, stop); });
    }
    return session_end ? Reply::later : Reply::cancel;
}

void Protocol::request_close(std::uint32_t n, std::stop_token stop) {
    if (!core::sleep_for(stop, ack_window_)) return;
    // An acknowledgement covers all requests counted so far: after requests 1 and 2, one call
    // stores 2 and satisfies both watchers. An unacknowledged request gives up the session end.
    if (close_requests_seen_.load() < n) {
        if (session_end_.exchange(false)) {
            Host* host = host_.load();
            host->post_to_main([host] { host->settle_session_end(false); });
        }
    }
}

void Protocol::set_close_guard(bool confirmation_required, bool pending_upload, bool reopen_tabs) {
    std::uint8_t value = (confirmation_required ? kConfirmationRequired : 0) |
                         (pending_upload ? kPendingUpload : 0) | (reopen_tabs ? kReopenTabs : 0);
    // One store replaces all three flags, so should_terminate never sees a half-updated guard.
    close_guard_.store(value);
}

void Protocol::close_request_seen() {
    close_requests_seen_.store(close_requests_.load());
}

void Protocol::quit_cancelled() {
    if (session_end_.exchange(false)) {
        if (Host* host = host_.load())
            host->post_to_main([host] { host->settle_session_end(false); });
    }
}

void Protocol::quit_app() {
    Host* host = host_.load();
    if (!host) return;
    // Does the work the immediate path of should_terminate does, since that path was not taken;
    // exit comes last.
    host->delete_written_drafts();
    host->install_update_on_quit();
    if (session_end_.exchange(false))
        host->post_to_main([host] { host->settle_session_end(true); });
    host->exit(0);
}

void register_commands(ipc::Registry& registry, Protocol& protocol) {
    using ipc::Answer;
    using ipc::Runs;
    registry.add<bool, bool, bool>("set_close_guard", Runs::sync,
                                   {"confirmationRequired", "pendingUpload", "reopenTabs"},
                                   [&protocol](bool confirmation, bool upload, bool tabs) {
                                       protocol.set_close_guard(confirmation, upload, tabs);
                                       return Answer::ok();
                                   });
    registry.add0("close_request_seen", Runs::sync, [&protocol] {
        protocol.close_request_seen();
        return Answer::ok();
    });
    registry.add0("quit_cancelled", Runs::sync, [&protocol] {
        protocol.quit_cancelled();
        return Answer::ok();
    });
    registry.add0("quit_app", Runs::task, [&protocol] {
        protocol.quit_app();
        return Answer::ok();
    });
}

}  // namespace quit
