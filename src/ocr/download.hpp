// Installing the model files: all three fetched from the model service,
// checked against the model table, written beside their places and moved in.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ocr/jobs.hpp"

namespace ocr {

// The page's failure of a model download.
struct DownloadError {
    std::string kind;  // "network", "verify", "save", "canceled"
    // The answer for an internal error: kind network, kind invalid (the
    // files are not the listed ones: "verify"), kind cancelled, else "save".
    static DownloadError of(const core::Error& error);
    core::Json to_json() const;
};

// Where the progress messages ("download" with received and total bytes,
// then "install") go; a message that cannot be delivered is dropped.
using StepSink = std::function<void(const core::Json& step)>;

// Fetches, verifies and installs the three files into `models`. Until the
// files are moved in, the folder gains nothing but temporary files, which go
// again on any failure. `stop` abandons the work (kind cancelled).
core::Status download(const std::filesystem::path& models, const StepSink& on_step,
                      core::TaskPool& blocking, const Settings& settings, std::stop_token stop);

}  // namespace ocr
