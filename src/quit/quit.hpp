// The quit and close protocol. Each time the application is asked to quit
// (window close, the Quit item, SIGTERM/SIGINT, or a session end), it either
// quits at once or asks the page first through "app-close-request" and carries
// the page's answer back.
//
// A session end (log-out, shut-down) is held while the page decides; Linux can
// delay a session end, not refuse it, so "no" means the inhibitor is released
// without quitting. A held session end that the page does not acknowledge
// within the acknowledgement window is answered no.
//
// Threads: should_terminate, set_close_guard, close_request_seen and
// quit_cancelled run on the main thread; quit_app and the acknowledgement
// check run as tasks and reach the main thread only through Host::post_to_main.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace ipc {
class Registry;
}

namespace quit {

enum class Reply : std::uint8_t { cancel = 0, now = 1, later = 2 };

enum class Reason {
    ordinary,     // window close, Quit item, SIGTERM/SIGINT
    session_end,  // log-out, shut-down, restart
};

// Close-guard bits.
inline constexpr std::uint8_t kConfirmationRequired = 1;
inline constexpr std::uint8_t kPendingUpload = 2;
inline constexpr std::uint8_t kReopenTabs = 4;

// What the protocol needs of the program around it.
class Host {
  public:
    virtual ~Host() = default;
    // Emits "app-close-request" (payload null). A failure is ignored.
    virtual void emit_close_request() = 0;
    // Deletes the recovery drafts this process wrote.
    virtual void delete_written_drafts() = 0;
    // Installs a downloaded update, if any.
    virtual void install_update_on_quit() = 0;
    // Replies to a held session end: true quits, false keeps running. Called on
    // the main thread only.
    virtual void settle_session_end(bool quit) = 0;
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    virtual void post_to_main(std::function<void()> work) = 0;
    virtual void spawn(std::function<void(std::stop_token)> work) = 0;
};

class Protocol {
  public:
    explicit Protocol(std::chrono::milliseconds ack_window = std::chrono::seconds(3))
        : ack_window_(ack_window) {}

    // Connects the protocol to its host. Before this, every quit request is
    // answered "now". A second call keeps the first host.
    void guard_terminate(Host& host);

    // Decides one quit request. Main thread.
    Reply should_terminate(Reason reason);

    // Commands.
    void set_close_guard(bool confirmation_required, bool pending_upload, bool reopen_tabs);
    void close_request_seen();
    void quit_cancelled();
    void quit_app();

    // A page load in window "main" clears the guard.
    void reset_guard() { close_guard_.store(0); }

    std::uint8_t close_guard() const { return close_guard_.load(); }
    bool session_end_pending() const { return session_end_.load(); }
    std::uint32_t close_requests() const { return close_requests_.load(); }
    std::uint32_t close_requests_seen() const { return close_requests_seen_.load(); }

  private:
    void request_close(std::uint32_t n, std::stop_token stop);

    const std::chrono::milliseconds ack_window_;
    std::atomic<Host*> host_{nullptr};
    std::atomic<std::uint8_t> close_guard_{0};
    std::atomic<bool> session_end_{false};
    std::atomic<std::uint32_t> close_requests_{0};
    std::atomic<std::uint32_t> close_requests_seen_{0};
};

// Registers `set_close_guard`, `close_request_seen`, `quit_cancelled` and
// `quit_app`.
void register_commands(ipc::Registry& registry, Protocol& protocol);

}  // namespace quit
