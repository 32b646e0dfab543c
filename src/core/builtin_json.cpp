/*
 * Parses a JSON text and reads typed values from it, ending the process on the first mismatch
 * instead of returning an error. The typed readers go through field for the lookup and through
 * broken for every failure, so their callers have no error case to handle.
 */
#include "core/builtin_json.hpp"

#include <cstdio>
#include <cstdlib>

namespace core {

void BuiltInJson::broken(const std::string& reason) const {
    std::fprintf(stderr, "%s %s\n", name_, reason.c_str());
    std::abort();
}

Json BuiltInJson::parse_object(std::string_view text) const {
    auto parsed = parse_json(text);
    if (!parsed) broken(parsed.error().message);
    if (!parsed->is_object()) broken("is not an object");
    return std::move(*parsed);
}

// The reference points into doc, as do the views made from it below, so doc must outlive them and
// stay unchanged.
const Json& BuiltInJson::field(const Json& doc, const char* key) const {
    auto it = doc.find(key);
    if (it == doc.end()) broken(std::string("missing field `") + key + "`");
    return *it;
}

// No conversion takes place: -1, 1.0 and "1" all count as broken.
std::uint64_t BuiltInJson::u64_field(const Json& doc, const char* key) const {
    const Json& value = field(doc, key);
    if (!value.is_number_unsigned()) broken(std::string("`") + key + "` is not a u64");
    return value.get<std::uint64_t>();
}

std::string_view BuiltInJson::text_field(const Json& doc, const char* key) const {
    const Json& value = field(doc, key);
    if (!value.is_string()) broken(std::string("`") + key + "` is not a string");
    return value.get_ref<const std::string&>();
}

std::string_view BuiltInJson::text_of(const Json& value, const char* key) const {
    if (!value.is_string()) broken(std::string("`") + key + "` holds a non-string");
    return value.get_ref<const std::string&>();
}

// An empty list is accepted and gives an empty vector; one element that is not a string ends the
// process.
std::vector<std::string_view> BuiltInJson::text_list(const Json& doc, const char* key) const {
    const Json& value = field(doc, key);
    if (!value.is_array()) broken(std::string("`") + key + "` is not a list");
    std::vector<std::string_view> out;
    for (const Json& item : value) out.push_back(text_of(item, key));
    return out;
}

}  // namespace core
