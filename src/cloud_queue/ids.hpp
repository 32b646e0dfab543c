// Identifiers of cloud documents and accounts as the local stores hold them.
// Pure; any thread.
#pragma once

#include <string_view>

namespace cloud_queue {

// True for 1 to 128 bytes, each an ASCII letter, an ASCII digit or '-'. Such
// an id is safe as one path segment and inside a "brindle-cloud://" entry.
bool valid_id(std::string_view id);

// True for text of at least one byte, each a digit or a letter a-f.
bool lowercase_hex(std::string_view text);

}  // namespace cloud_queue
