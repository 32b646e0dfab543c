// The shapes of identifiers written in hexadecimal digits. Pure; any thread.
#pragma once

#include <string_view>

namespace core {

// A SHA-256 digest's text: exactly 64 hexadecimal digits in either case.
bool is_sha256_hex(std::string_view text);
// The same in lower case only (0-9, a-f), as our own digests are written.
bool is_lower_sha256_hex(std::string_view text);

// A local session or document id: 1 to 64 bytes, each an ASCII digit, a-f,
// A-F or '-'. The rule also keeps an id from naming anything outside the
// folder it is joined to.
bool is_hex_id(std::string_view id);

}  // namespace core
