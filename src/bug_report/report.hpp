// Messages for the crash reporter. Callers report a few failures that the
// maker must hear about (for example a local wipe that failed, or an update
// that could not be installed while quitting).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bug_report/client.hpp"
#include "core/log.hpp"

namespace bug_report {

class Sender;

// The program's crash reporter: the one thread that sends report events.
// The App owns it and the program starts it during set-up; it stops when it
// goes. Thread-safe; never blocks except in flush and when it goes.
class Reporter {
  public:
    Reporter();
    // Stops the sender: an event being sent is abandoned (a spooled crash
    // stays for the next start).
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // The start-up steps: reads the marker into AUTOMATIC, installs the crash
    // handlers (once per process: a signal handler has no owner to find),
    // starts the sender and hands it the crashes spooled by earlier runs.
    // Main thread, during set-up; later calls do nothing.
    void start(const Settings& settings);

    // Captures `text` as a message event at `level` (warn or error) and
    // queues it for sending at once, through the event filter. Before the
    // reporter is started the message is dropped.
    void message(core::log::Level level, std::string_view text);

    // Waits until every event captured so far has been handed to the
    // service, at most `timeout`. True when nothing is left.
    bool flush(std::chrono::milliseconds timeout);

  private:
    std::once_flag started_;
    std::string release_;  // written once by start, before sender_ is published
    std::unique_ptr<Sender> owned_;
    std::atomic<Sender*> sender_{nullptr};
};

}  // namespace bug_report
