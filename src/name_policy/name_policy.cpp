#include "name_policy/name_policy.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/json.hpp"

namespace name_policy {

// The page carries the same document; the two copies must stay identical.
const std::string_view kNamePolicyText = R"({
	"connectionMax": 40,
	"templateMax": 40,
	"mcpMax": 32,
	"mcpPunctuation": "-_",
	"mcpDelimiter": "__"
}
)";

namespace {

[[noreturn]] void policy_broken(const std::string& reason) {
    std::fprintf(stderr, "name policy %s\n", reason.c_str());
    std::abort();
}

const core::Json& field(const core::Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) policy_broken(std::string("missing field `") + key + "`");
    return *it;
}

std::uint64_t u64_field(const core::Json& doc, const char* key) {
    const core::Json& value = field(doc, key);
    if (!value.is_number_unsigned()) policy_broken(std::string("`") + key + "` is not a u64");
    return value.get<std::uint64_t>();
}

std::string text_field(const core::Json& doc, const char* key) {
    const core::Json& value = field(doc, key);
    if (!value.is_string()) policy_broken(std::string("`") + key + "` is not a string");
    return value.get<std::string>();
}

const NamePolicy& names() {
    static const NamePolicy policy = [] {
        auto doc = core::parse_json(kNamePolicyText);
        if (!doc) policy_broken(doc.error().message);
        if (!doc->is_object()) policy_broken("is not an object");
        NamePolicy p;
        p.connection_max = u64_field(*doc, "connectionMax");
        p.template_max = u64_field(*doc, "templateMax");
        p.mcp_max = u64_field(*doc, "mcpMax");
        p.mcp_punctuation = text_field(*doc, "mcpPunctuation");
        p.mcp_delimiter = text_field(*doc, "mcpDelimiter");
        return p;
    }();
    return policy;
}

}  // namespace

const file_io::Lazy<NamePolicy> NAMES{&names};

}  // namespace name_policy
