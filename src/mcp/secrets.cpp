/*
 * Keeps secrets in the credential store under accounts made of a kind and a key. A value is either
 * the entry itself or a head that names numbered chunks; `read_secret` fetches the entry and
 * `joined` puts the chunks together. Writing always makes a single entry, so `put_secret` looks
 * for an old head first, while it can still be read, and `put_over` deletes that head's chunks
 * after the new value is in place. `headers_json` and `saved_headers` are the two directions of
 * the JSON text that holds a server's headers.
 */
#include "mcp/secrets.hpp"

#include <charconv>
#include <limits>

#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace mcp {
namespace {

namespace jr = core::json_reader;

// Two literals on purpose: a hex escape takes every hex digit that follows, so in one literal the
// "c" of "chunks" would become part of the escape.
constexpr std::string_view kHeadPrefix =
    "\x01"
    "chunks ";

// A decimal number within `max`: ASCII digits after at most one '+'.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing overflows. With `max` 255 and value 25, digit 5
        // gives (255 - 5) / 10 = 25 and passes; digit 6 gives 24 and is refused. `max` must be at
        // least 9, or the subtraction would wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The kind of a JSON value without its content: the value may be a secret.
std::string_view kind_word(const jr::Node& node) {
    switch (node.kind()) {
        case jr::Node::Kind::null:
            return "null";
        case jr::Node::Kind::boolean:
            return "boolean";
        case jr::Node::Kind::number:
            return "number";
        case jr::Node::Kind::string:
            return "string";
        case jr::Node::Kind::array:
            return "sequence";
        case jr::Node::Kind::object:
            return "map";
    }
    return "value";
}

core::Error unreadable(const jr::Node& node, std::string_view expected) {
    jr::Error error{
        "invalid type: " + std::string(kind_word(node)) + ", expected " + std::string(expected),
        node.end()};
    return core::Error::text(error.text());
}

}  // namespace

std::string account_of(std::string_view kind, std::string_view key) {
    std::string out(kind);
    out += ' ';
    out += key;
    return out;
}

// Key "k", generation 2 and index 0 give "k #2.0". Reading and deleting both build the name here,
// so a change of form would lose the chunks already stored.
std::string chunk_key(std::string_view key, std::uint8_t generation, std::uint64_t index) {
    return std::string(key) + " #" + std::to_string(generation) + "." + std::to_string(index);
}

// The prefix followed by "2 3" means generation 2 with 3 chunks. Anything that does not match
// completely, such as a generation of 256 or a third number, is no head, and `joined` then returns
// it as an ordinary secret.
std::optional<ChunkHead> chunk_head(std::string_view value) {
    if (!value.starts_with(kHeadPrefix)) return std::nullopt;
    value.remove_prefix(kHeadPrefix.size());
    auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto generation = decimal(value.substr(0, space), std::numeric_limits<std::uint8_t>::max());
    auto count = decimal(value.substr(space + 1), std::numeric_limits<std::uint64_t>::max());
    if (!generation || !count) return std::nullopt;
    return ChunkHead{static_cast<std::uint8_t>(*generation), *count};
}

std::string headers_json(const Headers& headers) {
    core::Json object = core::Json::object();
    for (const auto& [name, value] : headers) object[name] = value;
    return core::dump_json(object);
}

// A failed read is an error, while an entry that does not exist is a success holding nothing;
// callers rely on telling the two apart.
core::Result<std::optional<std::string>> Secrets::read_entry(std::string_view kind,
                                                             std::string_view key) {
    auto value = store_.read(kService, account_of(kind, key));
    if (!value) return std::unexpected(value.error());
    return std::move(*value);
}

core::Result<std::optional<std::string>> Secrets::read_secret(std::string_view kind,
                                                              std::string_view key) {
    auto raw = read_entry(kind, key);
    if (!raw) return raw;
    return joined(kind, key, std::move(*raw));
}

core::Result<std::optional<std::string>> Secrets::joined(std::string_view kind,
                                                         std::string_view key,
                                                         std::optional<std::string> raw) {
    auto head = raw ? chunk_head(*raw) : std::nullopt;
    if (!head) return raw;
    // The count comes from stored text and can be as large as 64 bits allow, so it is limited
    // before the loop starts reading.
    if (head->count > kMaxChunks) return core::fail_status(500, std::string(kMissingChunk));
    std::string whole;
    for (std::uint64_t i = 0; i < head->count; ++i) {
        auto chunk = read_entry(kind, chunk_key(key, head->generation, i));
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        // One missing chunk fails the whole read; a shortened secret is never returned.
        if (!*chunk) return core::fail_status(500, std::string(kMissingChunk));
        whole += **chunk;
    }
    return std::optional<std::string>(std::move(whole));
}

// A failed read counts as no head, so a write still goes ahead and merely leaves possible old
// chunks where they are.
std::optional<ChunkHead> Secrets::stored_chunks(std::string_view kind, std::string_view key) {
    auto raw = read_entry(kind, key);
    if (!raw || !*raw) return std::nullopt;
    return chunk_head(**raw);
}

// The result is dropped: deleting is best effort, and removing an entry that is not there is no
// failure for the callers.
void Secrets::delete_entry(std::string_view kind, std::string_view key) {
    (void)store_.erase(kService, account_of(kind, key));
}

void Secrets::delete_chunks(std::string_view kind, std::string_view key, ChunkHead head) {
    // The same limit as in `joined`, so a damaged head cannot cause an almost endless run of
    // deletions.
    std::uint64_t count = std::min(head.count, kMaxChunks);
    for (std::uint64_t i = 0; i < count; ++i)
        delete_entry(kind, chunk_key(key, head.generation, i));
}

core::Status Secrets::put_secret(std::string_view kind, std::string_view key,
                                 std::optional<std::string_view> value) {
    return put_over(kind, key, value, stored_chunks(kind, key));
}

core::Status Secrets::put_over(std::string_view kind, std::string_view key,
                               std::optional<std::string_view> value,
                               std::optional<ChunkHead> head) {
    if (value) {
        // Written before the old chunks go: if this fails, the old head and its chunks are still
        // whole and readable. An empty text is a value and is written; only `nullopt` deletes.
        auto written = store_.write(kService, account_of(kind, key), *value);
        if (!written) return std::unexpected(written.error());
    } else {
        delete_entry(kind, key);
    }
    if (head) delete_chunks(kind, key, *head);
    return {};
}

// Goes through `put_secret` so that the chunks of a split value are deleted along with its head.
void Secrets::remove(std::string_view kind, std::string_view key) {
    (void)put_secret(kind, key, std::nullopt);
}

core::Result<Headers> Secrets::saved_headers(std::string_view name) {
    auto text = read_secret(kHeaders, name);
    if (!text) return std::unexpected(std::move(text.error()));
    Headers headers;
    // A server without saved headers gets an empty set, not an error.
    if (!*text) return headers;
    auto node = jr::parse(**text);
    if (!node) return core::fail(node.error().text());
    const jr::Node top(*node);
    if (top.kind() != jr::Node::Kind::object) return std::unexpected(unreadable(top, "a map"));
    for (const jr::Member& member : top.members()) {
        if (member.value.kind() != jr::Node::Kind::string)
            return std::unexpected(unreadable(member.value, "a string"));
        // If the text repeats a name exactly, the last value stays.
        headers.insert_or_assign(std::string(member.key), std::string(member.value.text()));
    }
    return headers;
}

}  // namespace mcp
