#include "name_policy/name_policy.hpp"

#include "core/builtin_json.hpp"
#include "core/json_record.hpp"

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

namespace jrec = core::json_record;

// The policy's limits; named "a u64" in the build's own messages.
struct Limit : jrec::Codec<std::uint64_t> {
    static constexpr std::string_view kNoun = "a u64";
};

const NamePolicy& names() {
    static const NamePolicy policy = [] {
        // Made here, not at namespace scope: the policy may be asked for
        // while other files' statics are being made.
        const jrec::Table<NamePolicy> kNamePolicy{
            "struct NamePolicy",
            {jrec::field<&NamePolicy::connection_max, Limit>("connectionMax"),
             jrec::field<&NamePolicy::template_max, Limit>("templateMax"),
             jrec::field<&NamePolicy::mcp_max, Limit>("mcpMax"),
             jrec::field<&NamePolicy::mcp_punctuation>("mcpPunctuation"),
             jrec::field<&NamePolicy::mcp_delimiter>("mcpDelimiter")}};
        const auto tree = core::json_reader::from_json(kReader.parse_object(kNamePolicyText));
        auto read =
            jrec::read_plain(kNamePolicy, core::json_reader::Node(tree), "is not an object");
        if (!read) kReader.broken(read.error().message);
        return *read;
    }();
    return policy;
}

}  // namespace

const file_io::Lazy<NamePolicy> NAMES{&names};

}  // namespace name_policy
