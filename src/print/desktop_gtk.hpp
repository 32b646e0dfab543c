// Printing and page capture for the window program: the GTK print panel
// drawing each page of the merged PDF with poppler, and page captures that
// WebKit prints as vector PDF (snapshots of the view drawn into a cairo PDF
// where it cannot).
//
// Threads: calls come from command tasks and wait; the GTK and WebKit work
// is posted to the main thread and answers through a one-shot channel from
// signal handlers and callbacks. The print panel runs without a nested main
// loop, so the page is served while it is open. Calling from the main thread
// is refused (it would wait on itself).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "print/print.hpp"

namespace print {

struct CaptureQueue;

class GtkDesktop final : public Desktop {
  public:
    // Window "main" and its web view as they are at the time of a call.
    GtkDesktop(std::function<GtkWindow*()> window, std::function<WebKitWebView*()> view);
    // Main thread, once the main loop has ended: what captures under way
    // left on disk goes.
    ~GtkDesktop() override;

    std::optional<std::string> unavailable() const override;
    core::Status print(core::Bytes pdf, std::string title, std::stop_token stop) override;
    core::Result<core::Bytes> capture(const Rect& rect, std::stop_token stop) override;

  private:
    std::function<GtkWindow*()> window_;
    std::function<WebKitWebView*()> view_;
    // Captures waiting for the one being drawn (main thread only).
    std::shared_ptr<CaptureQueue> captures_;
};

}  // namespace print
