// Installing the model files: all three fetched from the model service,
// checked against the model table, written beside their places and moved in.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ocr/jobs.hpp"

namespace ocr {

struct DownloadError {
    std::string kind;  // "network", "verify", "save", "canceled"
    core::Json to_json() const;
};

// Where the progress messages ("download" with received and total bytes,
// then "install") go; a message that cannot be delivered is dropped.
using StepSink = std::function<void(const core::Json& step)>;

// Fetches, verifies and installs the three files into `models`. Until the
// files are moved in, the folder gains nothing but temporary files, which go
// again on any failure. `stop` abandons the work ("canceled").
std::expected<void, DownloadError> download(const std::filesystem::path& models,
                                            const StepSink& on_step, core::TaskPool& blocking,
                                            const Settings& settings, std::stop_token stop);

}  // namespace ocr
