/*
 * Keeps two independent stores behind their own mutexes: document paths waiting for the page,
 * filled by add_paths and add_urls and emptied by take_pending, and bytes held per path, which
 * hold puts in and take_held hands out once.
 */
#include "opened/opened.hpp"

#include <utility>

#include "core/path_parts.hpp"
#include "file_io/policy.hpp"
#include "opened/url_path.hpp"

namespace opened {
namespace {

// Appends `path` as text when it carries a document extension.
void add_document(std::vector<std::string>& list, const std::filesystem::path& path) {
    const auto& extensions = file_io::FILE_POLICY->document_extensions;
    if (!file_io::has_extension(path, std::span<const std::string_view>(extensions))) return;
    list.push_back(core::utf8_lossy(path.native()));
}

}  // namespace

bool OpenedFiles::add_paths(std::span<const std::filesystem::path> paths) {
    std::lock_guard lock(pending_mutex_);
    std::size_t before = pending_.size();
    for (const auto& path : paths) add_document(pending_, path);
    // Paths without a document extension are skipped silently, so only the size tells whether
    // there is something to announce.
    return pending_.size() > before;
}

bool OpenedFiles::add_urls(std::span<const std::string> urls, const UrlHandler& handler) {
    std::lock_guard lock(pending_mutex_);
    std::size_t before = pending_.size();
    for (const std::string& url : urls) {
        // Text that is no URL is neither a sign-in redirect nor a document.
        auto parsed = core::parse_url(url);
        if (!parsed) continue;
        // The handler does not end the matter: a URL without a host, such as foo:/a/b, goes to the
        // handler and then through the extension check too. Text containing a NUL skips only the
        // handler.
        if (parsed->scheme != "file" && handler && url.find('\0') == std::string::npos)
            handler(url);
        if (auto path = url_to_path(*parsed)) add_document(pending_, std::filesystem::path(*path));
    }
    return pending_.size() > before;
}

std::vector<std::string> OpenedFiles::take_pending() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, {});
}

std::optional<core::Bytes> OpenedFiles::take_held(const std::filesystem::path& path) {
    std::lock_guard lock(held_mutex_);
    auto it = held_.find(core::normal_path(path));
    if (it == held_.end()) return std::nullopt;
    core::Bytes bytes = std::move(it->second);
    held_.erase(it);
    return bytes;
}

void OpenedFiles::hold(const std::filesystem::path& path, core::Bytes bytes) {
    std::lock_guard lock(held_mutex_);
    // Both sides key by normal_path, so they must keep using it alike. A second hold for a path
    // replaces the first bytes.
    held_.insert_or_assign(core::normal_path(path), std::move(bytes));
}

}  // namespace opened
