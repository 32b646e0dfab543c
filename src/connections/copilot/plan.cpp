/*
 * Turns one chat completion body into a Plan: system text, prompt, attachments, tools, model and
 * effort, plus the tool results that can resume a waiting session. plan() splits the messages into
 * system texts and conversation, checks whether the conversation ends in the results of its last
 * tool request, then builds the prompt around the latest user message, with transcript() writing
 * out what lies before and after it. Both read text and pictures through content_parts().
 * tool_result() shapes one result for the runtime, with the follow-up if given. No state is kept
 * between calls.
 */
#include "connections/copilot/plan.hpp"

namespace connections::copilot {
namespace {

// The pointer aims into `object`, so it holds only while that object lives unchanged. A non-object
// gives null, which lets callers look up keys without checking the type first.
const core::Json* member(const core::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const core::Json& object, const char* key) {
    const core::Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An unknown role comes back empty, like a missing one. transcript() drops such a message, but
// plan() still keeps it in the conversation, where it takes up an index.
std::string role_of(const core::Json& message) {
    auto role = string_at(message, "role");
    if (!role) return {};
    if (*role == "system" || *role == "user" || *role == "assistant" || *role == "tool")
        return *role;
    return {};
}

std::string join(const std::vector<std::string>& pieces, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

// Only a non-empty string under `synthetic` marks the message; a boolean true does not.
bool synthetic_user(const core::Json& message) {
    if (role_of(message) != "user") return false;
    auto synthetic = string_at(message, "synthetic");
    return synthetic && !synthetic->empty();
}

}  // namespace

// An array gives its text parts joined by single newlines with the pictures collected apart, so
// where a picture stood between the texts is lost. Content that is neither string nor array, null
// included, comes back empty.
Content content_parts(const core::Json& content) {
    Content out;
    if (content.is_string()) {
        out.text = content.get<std::string>();
        return out;
    }
    if (!content.is_array()) return out;
    std::vector<std::string> texts;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        auto type = string_at(part, "type");
        if (type == "text") {
            texts.push_back(string_at(part, "text").value_or(""));
        } else if (type == "image_url") {
            const core::Json* image = member(part, "image_url");
            auto url = image ? string_at(*image, "url") : std::nullopt;
            // Only inline base64 pictures are kept; one behind a web address is skipped without
            // notice.
            if (!url || !url->starts_with("data:")) continue;
            std::size_t marker = url->find(";base64,");
            if (marker == std::string::npos) continue;
            // For `data:image/png;base64,AAAA` the marker is at 14: the type is the 9 characters
            // from 5, `image/png`, and the data starts at 22, past the 8 characters of the marker.
            out.pictures.push_back({url->substr(5, marker - 5), url->substr(marker + 8)});
        }
    }
    out.text = join(texts, "\n");
    return out;
}

// A picture leaves only an `[image]` line here; plan() attaches just those of the latest request
// and of the follow-up.
std::string transcript(const std::vector<core::Json>& messages) {
    std::string out;
    for (const auto& message : messages) {
        std::string role = role_of(message);
        if (role.empty()) continue;
        if (role == "user") out += "[user]\n";
        if (role == "assistant") out += "[assistant]\n";
        if (role == "system") continue;
        if (role == "tool") out += "[tool result]\n";
        Content content = content_parts(
            message.is_object() && message.contains("content") ? message["content"] : core::Json());
        if (!content.text.empty()) out += content.text + "\n";
        for (std::size_t i = 0; i < content.pictures.size(); ++i) out += "[image]\n";
        const core::Json* calls = member(message, "tool_calls");
        if (calls && calls->is_array()) {
            for (const auto& call : *calls) {
                const core::Json* function = member(call, "function");
                std::string name = function ? string_at(*function, "name").value_or("") : "";
                // Arguments are expected as a string holding JSON; an object in their place is not
                // a string and so reads as `{}`.
                std::string arguments =
                    function ? string_at(*function, "arguments").value_or("{}") : "{}";
                out += "[tool call " + name + "] " + arguments + "\n";
            }
        }
        out += "\n";
    }
    return out;
}

Plan plan(const core::Json& body) {
    Plan out;
    const core::Json* listed = member(body, "messages");
    std::vector<core::Json> conversation;
    std::vector<std::string> system_texts;
    if (listed && listed->is_array()) {
        for (const auto& message : *listed) {
            // System messages leave the conversation wherever they stand, so the indices below
            // count only the others.
            if (role_of(message) == "system") {
                system_texts.push_back(
                    content_parts(member(message, "content") ? message["content"] : core::Json())
                        .text);
            } else {
                conversation.push_back(message);
            }
        }
    }
    out.system = join(system_texts, "\n\n");
    auto content_of = [](const core::Json& message) {
        const core::Json* content = member(message, "content");
        return content_parts(content ? *content : core::Json());
    };

    const std::size_t n = conversation.size();
    std::size_t search_end = n;
    // The last assistant message that asked for tools, and whether what
    // follows it is exactly their results (and synthetic user additions).
    std::optional<std::size_t> asked;
    // The test runs before the decrement, so the unsigned index stops at 0 without wrapping and an
    // empty conversation skips the loop.
    for (std::size_t i = n; i-- > 0;) {
        const core::Json* calls = member(conversation[i], "tool_calls");
        if (role_of(conversation[i]) == "assistant" && calls && calls->is_array() &&
            !calls->empty()) {
            asked = i;
            break;
        }
    }
    // The tail counts as results only if it opens with a tool message and holds nothing but tool
    // messages and synthetic user ones. A real user message or a later assistant one rules it out,
    // and `tool_results` stays empty.
    if (asked && *asked + 1 < n && role_of(conversation[*asked + 1]) == "tool") {
        bool section = true;
        for (std::size_t i = *asked + 1; i < n; ++i)
            if (role_of(conversation[i]) != "tool" && !synthetic_user(conversation[i]))
                section = false;
        if (section) {
            std::vector<std::string> follow_texts;
            for (std::size_t i = *asked + 1; i < n; ++i) {
                Content content = content_of(conversation[i]);
                if (role_of(conversation[i]) == "tool") {
                    out.tool_results.emplace_back(
                        string_at(conversation[i], "tool_call_id").value_or(""),
                        std::move(content.text));
                } else {
                    if (!content.text.empty()) follow_texts.push_back(std::move(content.text));
                    for (auto& picture : content.pictures)
                        out.follow_up.pictures.push_back(std::move(picture));
                }
            }
            out.follow_up.text = join(follow_texts, "\n\n");
            // Keeps synthetic additions in the tail from being taken for the latest request. With
            // user, assistant asking for tools, tool, synthetic user, search_end is 1 and the
            // request is message 0.
            search_end = *asked;
        }
    }

    std::optional<std::size_t> latest;
    for (std::size_t i = search_end; i-- > 0;) {
        if (role_of(conversation[i]) == "user") {
            latest = i;
            break;
        }
    }
    // The prompt is built even when `tool_results` is filled, so the plan also serves a new
    // session. Without a user message the whole conversation is the prompt.
    if (!latest) {
        out.prompt =
            "<conversation>\n" + transcript(conversation) + "</conversation>\nContinue from here.";
    } else {
        const std::size_t u = *latest;
        Content request = content_of(conversation[u]);
        if (n == 1 && u == 0) {
            out.prompt = std::move(request.text);
        } else {
            if (u > 0) {
                out.prompt +=
                    "Earlier conversation in this chat, recorded by the app:\n<conversation>\n";
                out.prompt += transcript({conversation.begin(), conversation.begin() + u});
                out.prompt += "</conversation>\n\nLatest request:\n";
            }
            out.prompt += request.text;
            // In the example above u is 0 and n is 4: there is no earlier conversation, and
            // messages 1 to 3 become the progress block.
            if (u + 1 < n) {
                out.prompt +=
                    "\n\nWork already done for this request (the app ran these tool "
                    "calls):\n<progress>\n";
                out.prompt += transcript({conversation.begin() + u + 1, conversation.end()});
                out.prompt += "</progress>\nContinue from here.";
            }
        }
        out.attachments = std::move(request.pictures);
    }

    const core::Json* tools = member(body, "tools");
    if (tools && tools->is_array()) {
        for (const auto& tool : *tools) {
            const core::Json* function = member(tool, "function");
            if (!function) continue;
            auto name = string_at(*function, "name");
            if (!name) continue;
            const core::Json* parameters = member(*function, "parameters");
            // A tool without parameters gets the schema of an object with no properties, so
            // `parameters` is filled in either case.
            out.tools.push_back({*name, string_at(*function, "description").value_or(""),
                                 parameters ? *parameters
                                            : core::Json{{"type", "object"},
                                                         {"properties", core::Json::object()}}});
        }
    }
    // Copied, not moved: `follow_up` keeps its pictures for tool_result(), while a session started
    // from the full prompt needs them as attachments, after the request's own.
    for (const auto& picture : out.follow_up.pictures) out.attachments.push_back(picture);
    out.model = string_at(body, "model").value_or("auto");
    const core::Json* reasoning = member(body, "reasoning");
    if (reasoning) out.effort = string_at(*reasoning, "effort");
    return out;
}

// Without a follow-up the result stays a bare string. Otherwise it becomes an object: `ok` with
// the follow-up `go on` gives `ok`, an empty line and `go on` as one text, and pictures get a
// field of their own.
core::Json tool_result(const std::string& text, const FollowUp* follow_up) {
    if (!follow_up || (follow_up->text.empty() && follow_up->pictures.empty())) return text;
    std::string combined = text;
    if (!follow_up->text.empty()) combined += "\n\n" + follow_up->text;
    core::Json out = {{"textResultForLlm", combined}, {"resultType", "success"}};
    if (!follow_up->pictures.empty()) {
        core::Json binaries = core::Json::array();
        for (const auto& picture : follow_up->pictures)
            binaries.push_back(
                {{"data", picture.data}, {"mimeType", picture.mime_type}, {"type", "image"}});
        out["binaryResultsForLlm"] = std::move(binaries);
    }
    return out;
}

}  // namespace connections::copilot
