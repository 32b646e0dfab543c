/*
 * Turns a request path into something to serve: the path is resolved to an Entry, whose bytes are
 * decompressed and whose key decides the MIME type and the policy text. Entries and page hashes go
 * through the same binary search, so both arrays must be sorted by key. No state is kept between
 * calls, and the entry pointers handed out point into the Set's own arrays.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace assets {
namespace {

template <class T>
const T* find_key(std::span<const T> items, std::string_view key) {
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const T& item, std::string_view k) { return item.key < k; });
    // The search stops at the first key not less than the wanted one, which may be a different key
    // or the end, so both are ruled out here.
    if (it == items.end() || it->key != key) return nullptr;
    return &*it;
}

// Looks at the last path segment alone, so a dot in a folder name does not count, nor does a
// leading dot: "/a.b/c" and "/.env" give an empty result, "/app.min.js" gives "js".
std::string_view extension(std::string_view key) {
    auto slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const Entry* find(const Set& set, std::string_view key) {
    return find_key(set.entries, key);
}

const Entry* resolve(const Set& set, std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    // Stored keys begin with "/", so it is put back here: "about" and "/about" both become
    // "/about".
    std::string key = "/" + std::string(path.empty() ? std::string_view("index.html") : path);
    if (const Entry* e = find(set, key)) return e;
    if (const Entry* e = find(set, key + ".html")) return e;
    if (const Entry* e = find(set, key + "/index.html")) return e;
    return find(set, "/index.html");
}

core::Result<core::Bytes> decompress(const Entry& entry) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return core::fail("cannot create a Brotli decoder");
    // One spare byte: a stream longer than recorded shows up as output left
    // over instead of being cut silently.
    core::Bytes out(entry.raw_size + 1);
    size_t available_in = entry.size;
    const std::uint8_t* next_in = entry.data;
    size_t available_out = out.size();
    std::uint8_t* next_out = out.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    std::size_t produced = out.size() - available_out;
    // Decoder success is not enough: input left over after the stream and a wrong length are
    // refused too. With raw_size 10 the buffer holds 11, so an 11-byte result decodes successfully
    // but fails on the length.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || produced != entry.raw_size)
        return core::fail("asset " + std::string(entry.key) + " does not decompress");
    out.resize(produced);
    return out;
}

std::string_view mime_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"css", "text/css"},         {"gif", "image/gif"},         {"htm", "text/html"},
        {"html", "text/html"},       {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},       {"js", "text/javascript"},    {"json", "application/json"},
        {"map", "application/json"}, {"mjs", "text/javascript"},   {"otf", "font/otf"},
        {"png", "image/png"},        {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},
        {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"webp", "image/webp"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"xml", "application/xml"},
    };
    // The table is in lower case, so the extension is folded first: "/LOGO.PNG" is found as "png".
    std::string ext = lower(extension(key));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

bool is_page(std::string_view key) {
    return mime_type(key) == "text/html";
}

std::string page_policy(const config::Context& context, const Set& set, std::string_view key) {
    std::string script_extra, style_extra;
    auto add = [&](const Hash& h) {
        std::string& to = h.kind == Hash::Kind::script ? script_extra : style_extra;
        // The leading space lets the collected text be joined straight onto a directive's sources.
        to += ' ';
        to += h.source;
    };
    for (const Hash& h : set.global_hashes) add(h);
    // A page with no record of its own still gets the global hashes.
    if (const PageHashes* page = find_key(set.pages, key))
        for (const Hash& h : page->hashes) add(h);

    std::string out;
    for (const auto& [directive, sources] : context.csp) {
        if (!out.empty()) out += "; ";
        out += directive + " " + sources;
        if (directive == "script-src") out += script_extra;
        if (directive == "style-src") out += style_extra;
    }
    return out;
}

}  // namespace assets
