// The model catalogue: a public list of AI models by provider, of which the
// "openai", "anthropic" and "google" parts are kept, cached for a day in
// "models-dev.json" in the application cache folder and answered as they
// stand. A stale cache is answered when the download fails.
#pragma once

#include <stop_token>
#include <string_view>

#include "connections/store.hpp"

namespace connections {

inline constexpr std::string_view kCatalogFile = "models-dev.json";
inline constexpr std::chrono::seconds kCatalogFresh{86400};

core::Result<core::Json> catalog_part(std::string_view bytes);
core::Result<core::Json> download_catalog(const Module& module, std::stop_token stop);
core::Result<core::Json> ai_model_catalog(const Module& module, std::stop_token stop);

}  // namespace connections
