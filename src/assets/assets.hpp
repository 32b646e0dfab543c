// The web assets the program carries inside itself: every file of the built
// web application, Brotli-compressed at build time into constant data, with
// the content-security-policy hashes of the pages' inline scripts and styles.
//
// Nothing here runs at start-up: a Set is a few addresses into constant data,
// looked up by binary search and decompressed one entry per request. Pure and
// thread-safe; no GTK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"

namespace assets {

struct Entry {
    std::string_view key;      // "/" + path inside the web application folder
    const std::uint8_t* data;  // one Brotli stream
    std::size_t size;          // compressed bytes
    std::size_t raw_size;      // bytes after decompression
    std::span<const std::uint8_t> compressed() const { return {data, size}; }
};

// A content-security-policy source for an inline script or style:
// "'sha256-" + Base64 of the digest + "'".
struct Hash {
    enum class Kind { script, style };
    Kind kind;
    std::string_view source;
};

struct PageHashes {
    std::string_view key;
    std::span<const Hash> hashes;
};

struct Set {
    std::span<const Entry> entries;       // ascending byte order of the keys
    std::span<const Hash> global_hashes;  // apply to every page served
    std::span<const PageHashes> pages;    // ascending byte order of the keys
};

// The assets of this build (the dist/ folder), generated at build time.
const Set& embedded();

// The entry stored under exactly `key` (byte for byte), or null.
const Entry* find(const Set& set, std::string_view key);

// The entry that serves a request for `path`: one leading "/" dropped, an empty
// path taken as "index.html", then tried as "/" + path, + ".html",
// + "/index.html", and finally "/index.html" (so a route of the web
// application gets the page). Null only when even the page is missing.
const Entry* resolve(const Set& set, std::string_view path);

// The entry's original bytes. Fails when the stream is damaged or does not
// decompress to exactly the recorded size.
core::Result<core::Bytes> decompress(const Entry& entry);

// The MIME type a key is served with (by its extension; unknown ones are
// application/octet-stream).
std::string_view mime_type(std::string_view key);

// Whether the key is served as a page (and so gets the policy header).
bool is_page(std::string_view key);

// The Content-Security-Policy header for the page under `key`: the
// configured directives, with the global hashes and the page's own script
// hashes added to "script-src" and its style hashes to "style-src".
std::string page_policy(const config::Context& context, const Set& set, std::string_view key);

}  // namespace assets
