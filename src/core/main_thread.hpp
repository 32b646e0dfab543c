// The main thread runs the GLib main loop: GTK's in the window program, a
// plain GMainLoop in the headless driver. Work that must run there is posted
// to the default main context; callers on other threads may wait for a result
// with a stop token. Waiting for the main thread from the main thread would
// deadlock, so call() refuses it.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "core/runtime.hpp"

namespace core::main_thread {

// Records the calling thread as the main thread. Called once by main().
void bind_current();
bool is_current();
// Aborts with a message when not on the main thread: a thread-affinity bug
// must not go on silently.
void assert_current(const char* where);
// Aborts with a message when on the main thread: for work that blocks, which
// would freeze the window there.
void assert_not_current(const char* where);

// Runs `work` on the main thread at its next turn (never inline). Thread-safe.
void post(std::function<void()> work);

// Runs `work` on the main thread and waits for its result. nullopt when `stop`
// is requested first or when called on the main thread itself.
template <class T>
std::optional<T> call(std::function<T()> work, std::stop_token stop) {
    if (is_current()) return std::nullopt;
    OneShot<T> slot;
    auto sender = std::make_shared<typename OneShot<T>::Sender>(slot.sender());
    post([work = std::move(work), sender] { sender->send(work()); });
    return slot.wait(stop);
}

}  // namespace core::main_thread
