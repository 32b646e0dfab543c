// One OpenAI-style chat completion body as the Copilot bridge uses it. The
// runtime keeps its own conversation in a session and takes one prompt per
// turn, so a new session gets the page's whole conversation written into
// one prompt, and a session parked for tool results gets just those.
//
// Pure functions; nothing here fails: a value of the wrong type reads as
// absent.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace connections::copilot {

struct Picture {
    std::string mime_type;
    std::string data;  // base64, exactly as received
    bool operator==(const Picture&) const = default;
};

struct Tool {
    std::string name;
    std::string description;
    core::Json parameters;
    bool operator==(const Tool&) const = default;
};

struct FollowUp {
    std::string text;
    std::vector<Picture> pictures;
    bool operator==(const FollowUp&) const = default;
};

struct Plan {
    std::string model;
    std::string system;
    std::vector<Tool> tools;
    std::string prompt;
    std::vector<Picture> attachments;
    std::vector<std::pair<std::string, std::string>> tool_results;  // (tool-call id, text)
    FollowUp follow_up;
    std::optional<std::string> effort;
    bool operator==(const Plan&) const = default;
};

struct Content {
    std::string text;
    std::vector<Picture> pictures;
};

Plan plan(const core::Json& body);
std::string transcript(const std::vector<core::Json>& messages);
Content content_parts(const core::Json& content);
// The value handed to a parked session for one tool result; `follow_up`
// only with the last result of a request.
core::Json tool_result(const std::string& text, const FollowUp* follow_up);

}  // namespace connections::copilot
