// The secrets of registered MCP servers in the credential store: custom
// headers, the query text of a server's address and OAuth sign-ins. Each is
// one item of service "BrindleWord MCP" whose account reads "<kind> <key>":
//   headers <name>        compact JSON object of header names to values
//   query <name>          what followed the first '?' of the address
//   oauth <name> <url>    the sign-in of one server
//   oauth <url>           a sign-in from releases that kept them per address
//
// Earlier releases split long values over several items: the item then holds
// a chunk head ("\x01chunks <generation> <count>") and the value is the
// concatenation of the items "<kind> <key> #<generation>.<i>". That form is
// read and cleaned up, never written.
//
// No value read or written here ever goes into a failure text, a log line or
// an answer. Blocking calls on the caller's thread (never the main thread);
// no locks of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/credential_store.hpp"

namespace mcp {

inline constexpr std::string_view kService = "BrindleWord MCP";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kQuery = "query";
inline constexpr std::string_view kOauth = "oauth";

// Custom headers by name, in ascending byte order of the names.
using Headers = std::map<std::string, std::string>;

struct ChunkHead {
    std::uint8_t generation = 0;
    std::uint64_t count = 0;
    bool operator==(const ChunkHead&) const = default;
};

// A head names at most this many chunk items; only they are ever read or
// removed. A damaged head may claim up to 2^64 - 1 chunks, and walking all of
// them would never end: a head claiming more reads as a value with a missing
// piece, and removing it removes the first kMaxChunks items.
inline constexpr std::uint64_t kMaxChunks = 4096;

// The account of an item: kind, one space, key.
std::string account_of(std::string_view kind, std::string_view key);
// "<key> #<generation>.<index>": the key of one chunk item.
std::string chunk_key(std::string_view key, std::uint8_t generation, std::uint64_t index);

// The head a value holds, or nothing for an ordinary value.
std::optional<ChunkHead> chunk_head(std::string_view value);

// "키체인 값의 조각이 없습니다": a head names a chunk item the store lacks.
inline constexpr std::string_view kMissingChunk = "키체인 값의 조각이 없습니다";

// Compact JSON of a header map (members in ascending byte order).
std::string headers_json(const Headers& headers);

class Secrets {
  public:
    explicit Secrets(platform::CredentialStore& store) : store_(store) {}

    // The item's raw value; nothing when there is no item.
    core::Result<std::optional<std::string>> read_entry(std::string_view kind,
                                                        std::string_view key);
    // The secret, with a chunk head replaced by its joined chunks.
    core::Result<std::optional<std::string>> read_secret(std::string_view kind,
                                                         std::string_view key);
    // The head the item holds now; nothing for a missing item, an ordinary
    // value or a store that cannot be read.
    std::optional<ChunkHead> stored_chunks(std::string_view kind, std::string_view key);
    // Removal never fails: store errors and missing items are dropped.
    void delete_entry(std::string_view kind, std::string_view key);
    void delete_chunks(std::string_view kind, std::string_view key, ChunkHead head);
    // With a value: stores it whole, then removes the chunks of the head the
    // item held before (kept when the write fails). With none: removes the
    // item and its chunks, and never fails.
    core::Status put_secret(std::string_view kind, std::string_view key,
                            std::optional<std::string_view> value);
    // put_secret for a caller that has just read the item and knows the head
    // it holds (none for a missing item or an ordinary value).
    core::Status put_over(std::string_view kind, std::string_view key,
                          std::optional<std::string_view> value, std::optional<ChunkHead> stored);
    // The secret an item's raw value stands for: the value itself, or its
    // chunks joined.
    core::Result<std::optional<std::string>> joined(std::string_view kind, std::string_view key,
                                                    std::optional<std::string> raw);
    // The item and its chunks removed.
    void remove(std::string_view kind, std::string_view key);
    // The server's saved headers; an empty map when it has none. A value that
    // is not a JSON object of strings is a 500 naming the fault, never the
    // value.
    core::Result<Headers> saved_headers(std::string_view name);

  private:
    platform::CredentialStore& store_;
};

}  // namespace mcp
