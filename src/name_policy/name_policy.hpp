// The name policy shared with the page: length limits and character rules
// for names the user gives (AI connections, templates, MCP servers). Parsed
// once from the embedded text on first use; read-only afterwards, any thread.
// A text that fails to parse aborts the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "file_io/policy.hpp"

namespace name_policy {

extern const std::string_view kNamePolicyText;

struct NamePolicy {
    std::uint64_t connection_max = 0;  // AI model connection names
    std::uint64_t template_max = 0;    // user templates and their categories
    std::uint64_t mcp_max = 0;         // MCP server names
    // Punctuation allowed in MCP server names besides ASCII letters and digits.
    std::string mcp_punctuation;
    // Text an MCP server name must not contain.
    std::string mcp_delimiter;
};

extern const file_io::Lazy<NamePolicy> NAMES;

}  // namespace name_policy
