// The system opener: hands an address to the default browser or mail
// program, or a file to the application registered for its type. One
// interface, two implementations: the desktop's own opener (SystemOpener,
// GIO's default-handler launch in this process) and a stand-in that only
// records what it was asked to open (RecordingOpener, for tests and the
// headless driver).
//
// Threads: every call blocks until the opener has handed the target over
// (not until the application it starts has finished), so call from the
// blocking pool, never from the main thread. A call ends early when `stop`
// is requested.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"

typedef struct _GAppLaunchContext GAppLaunchContext;
typedef struct _GMainContext GMainContext;

namespace platform {

class Opener {
  public:
    virtual ~Opener() = default;
    // `url` is already checked and normalised; it is passed on as one
    // argument, never through a shell. The error's message is a text for the
    // user.
    virtual core::Status open_url(const std::string& url,
                                                      std::stop_token stop) = 0;
    // Opens an absolute path with its default application; a path whose
    // status cannot be read answers that error's text (the errno's reason).
    virtual core::Status open_file(const std::filesystem::path& path,
                                                       std::stop_token stop) = 0;
};

// Launches the default handler of the address (or of the file's type) with
// GIO (g_app_info_launch_default_for_uri_async), in this process: the target
// is one argument of the handler, never read by a shell. A call waits for
// the launch, not for the application; a stop request cancels the launch.
class SystemOpener final : public Opener {
  public:
    // Makes the launch context of one launch; called on the thread the
    // launch starts on.
    using LaunchContext = std::function<GAppLaunchContext*()>;

    // Launches run on the calling thread, with a plain launch context.
    SystemOpener() = default;
    // Launches start on `context`'s thread (the window program's main loop),
    // with the display's launch context from `make` (startup notification);
    // the calling thread only waits.
    SystemOpener(GMainContext* context, LaunchContext make);

    core::Status open_url(const std::string& url,
                                              std::stop_token stop) override;
    core::Status open_file(const std::filesystem::path& path,
                                               std::stop_token stop) override;

  private:
    core::Status launch(const std::string& uri, std::stop_token stop);

    GMainContext* context_ = nullptr;
    LaunchContext make_;
};

// Records every request and answers success, or `failure` when one is set.
// Thread-safe.
class RecordingOpener final : public Opener {
  public:
    struct Call {
        enum class Kind { url, file };
        Kind kind;
        std::string target;
        bool operator==(const Call&) const = default;
    };
    using Observer = std::function<void(const Call&)>;

    explicit RecordingOpener(Observer observer = {}, std::optional<std::string> failure = {});

    core::Status open_url(const std::string& url,
                                              std::stop_token stop) override;
    core::Status open_file(const std::filesystem::path& path,
                                               std::stop_token stop) override;
    std::vector<Call> calls() const;

  private:
    core::Status record(Call call);

    Observer observer_;
    std::optional<std::string> failure_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace platform
