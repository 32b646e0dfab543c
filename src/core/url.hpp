// Absolute URLs as a browser reads them (the WHATWG URL Standard's basic
// parser without a base URL), for the addresses this program hands to the
// system opener. Deciding what may be opened on the parsed record, and
// opening its serialised form, means the opener sees exactly the address the
// checks judged, never a text a browser would read differently.
//
// The subset: every scheme; special and non-special authorities; user
// names and passwords; domain, IPv4 (with its hexadecimal and octal forms),
// IPv6 and opaque hosts; ports; paths with dot segments; opaque paths;
// queries and fragments, with the standard's percent-encode sets. Host names
// outside ASCII go through IDNA (libidn2, UTS #46 non-transitional mapping,
// label by label); where IDNA2008 refuses a character that UTS #46 would
// allow (symbols, emoji) the address is refused rather than guessed at.
// There is no relative resolution: an address without a scheme is an error.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace core {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised; "" for an empty host
    std::optional<std::uint16_t> port;  // absent when default for the scheme
    std::vector<std::string> path;      // segments, when not opaque
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool special() const;
    // The serialised (normalised) address.
    std::string href() const;
    // The path as a browser's `pathname` shows it.
    std::string pathname() const;
};

// The parsed address, or the fault (kind invalid) in a short English
// description.
Result<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded pairs: pieces split at '&', empty pieces
// skipped, each split at its first '=', '+' read as a blank, percent escapes
// decoded (invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// One name or value of an application/x-www-form-urlencoded body: letters,
// digits and "*-._" as they are, a blank as "+", every other byte escaped.
std::string form_encode(std::string_view text);

}  // namespace core
