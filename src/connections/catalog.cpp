/*
 * Answers the model list from a fresh cache file, else from a download that is filtered and
 * written back to the cache, else from the stale cache. The cache is read before the download and
 * held in memory, so a failed download can still fall back on it. The age of the file comes from
 * its modification time, so rewriting it is what renews it.
 */
#include "connections/catalog.hpp"

#include <sys/stat.h>

#include <chrono>

#include "connections/http_client.hpp"
#include "file_io/json_store.hpp"
#include "file_io/read_file.hpp"

namespace connections {
namespace {

struct Cached {
    core::Json value;
    bool fresh = false;
};

// The cache's content and whether it is fresh; nothing when it is missing,
// unreadable, malformed or dated in the future.
std::optional<Cached> read_cache(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    auto now = std::chrono::system_clock::now();
    if (modified > now) return std::nullopt;
    auto bytes = file_io::read_regular_text(path);
    if (!bytes) return std::nullopt;
    auto json = core::parse_json(*bytes);
    if (!json) return std::nullopt;
    // The age must be under 86400 seconds: a file of 86399 seconds is fresh, one of exactly 86400
    // is stale but still returned as a fallback.
    return Cached{std::move(*json), now - modified < kCatalogFresh};
}

}  // namespace

core::Result<core::Json> catalog_part(std::string_view bytes) {
    auto json = core::parse_json(bytes);
    if (!json) return core::fail(json.error().message);
    if (!json->is_object()) return core::fail("the catalog is not an object");
    // A provider missing from the document is simply absent from the result; an object with none
    // of the three gives {} and not an error.
    core::Json kept = core::Json::object();
    // In the document's own order.
    for (auto& [key, value] : json->items())
        if (key == "openai" || key == "anthropic" || key == "google") kept[key] = value;
    return kept;
}

core::Result<core::Json> download_catalog(const Module& module, std::stop_token stop) {
    // A copy, so the longer limits set here stay out of the shared client's options.
    http::Options options = http_client().options;
    options.total_timeout = std::chrono::seconds(60);
    // 64 × 1048576 = 67108864 bytes, or 64 MiB.
    options.max_body = 64u << 20;
    http::Request request{"GET", module.settings.catalog_url, {}, {}};
    auto answer = http::perform(request, options, std::move(stop));
    if (!answer) {
        if (answer.error().kind == http::Failure::Kind::too_large)
            return core::fail(answer.error().message);
        return core::fail_status(502, client_error_text(answer.error()));
    }
    if (answer->status < 200 || answer->status > 299)
        return core::fail_status(502, "model catalog " + std::to_string(answer->status) + " " +
                                          std::string(http::reason_phrase(answer->status)));
    return catalog_part(core::as_text(answer->body));
}

core::Result<core::Json> ai_model_catalog(const Module& module, std::stop_token stop) {
    std::optional<std::filesystem::path> path;
    // An empty cache folder leaves the path unset, which turns off both reading and writing the
    // cache.
    if (!module.cache_dir.empty()) path = module.cache_dir / kCatalogFile;
    std::optional<Cached> cached;
    if (path) cached = read_cache(*path);
    if (cached && cached->fresh) return std::move(cached->value);

    auto downloaded = download_catalog(module, std::move(stop));
    if (downloaded) {
        // A cache that cannot be written only costs the next download.
        if (path) (void)file_io::write_json_value(*path, *downloaded);
        return downloaded;
    }
    // Reached for any download failure, including a non-2xx status, a body that does not parse and
    // a stopped request.
    if (cached) return std::move(cached->value);
    return downloaded;
}

}  // namespace connections
