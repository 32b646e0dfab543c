#include "name_policy/name_policy.hpp"

#include "core/builtin_json.hpp"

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

constexpr core::BuiltInJson kReader{"name policy"};

const NamePolicy& names() {
    static const NamePolicy policy = [] {
        const core::Json doc = kReader.parse_object(kNamePolicyText);
        NamePolicy p;
        p.connection_max = kReader.u64_field(doc, "connectionMax");
        p.template_max = kReader.u64_field(doc, "templateMax");
        p.mcp_max = kReader.u64_field(doc, "mcpMax");
        p.mcp_punctuation = kReader.text_field(doc, "mcpPunctuation");
        p.mcp_delimiter = kReader.text_field(doc, "mcpDelimiter");
        return p;
    }();
    return policy;
}

}  // namespace

const file_io::Lazy<NamePolicy> NAMES{&names};

}  // namespace name_policy
