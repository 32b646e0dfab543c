/*
 * Remembers one thread's id to compare callers against, and queues work for the main loop as a
 * heap-held function that its idle source owns.
 */
#include "core/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace core::main_thread {
namespace {
// Holds the id of no thread until bind_current runs, so is_current answers false everywhere before
// that.
std::atomic<std::thread::id> main_id{};

gboolean run_once(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (...) {
        // Nothing may unwind through the GLib main loop.
    }
    // Removing the source makes the work run once and lets GLib call destroy on it.
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void bind_current() {
    main_id.store(std::this_thread::get_id());
}

bool is_current() {
    return main_id.load() == std::this_thread::get_id();
}

void assert_current(const char* where) {
    if (!is_current()) {
        std::fprintf(stderr, "%s must run on the main thread\n", where);
        std::abort();
    }
}

void assert_not_current(const char* where) {
    if (is_current()) {
        std::fprintf(stderr, "%s must not run on the main thread\n", where);
        std::abort();
    }
}

void post(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    // g_idle_add_full attaches to the default context and is thread-safe.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, destroy);
}

}  // namespace core::main_thread
