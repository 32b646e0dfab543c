// Reading of the JSON documents the program carries in its own text, such as
// the policies it shares with the page. Such a text is part of the build, so a
// flaw in it is a defect no user can repair: the reader prints
// "<name> <reason>" and aborts rather than go on with a partial document,
// which would loosen the checks the document drives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace core {

class BuiltInJson {
  public:
    // `name` opens every message, e.g. "file policy".
    constexpr explicit BuiltInJson(const char* name) : name_(name) {}

    [[noreturn]] void broken(const std::string& reason) const;

    // The text parsed; it must hold an object.
    Json parse_object(std::string_view text) const;

    const Json& field(const Json& doc, const char* key) const;
    std::uint64_t u64_field(const Json& doc, const char* key) const;
    // The string under `key`, viewing into `doc`.
    std::string_view text_field(const Json& doc, const char* key) const;
    // `value`, an element or entry of what `key` holds, as a string viewing
    // into it.
    std::string_view text_of(const Json& value, const char* key) const;
    // The list of strings under `key`, viewing into `doc`.
    std::vector<std::string_view> text_list(const Json& doc, const char* key) const;

  private:
    const char* name_;
};

}  // namespace core
