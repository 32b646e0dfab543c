// Chat bodies as the Copilot bridge plans them: the prompt with its
// transcript, the tool section, pictures, tools and tool-result values.
#include <gtest/gtest.h>

#include "connections/copilot/plan.hpp"

namespace {

using connections::copilot::Plan;
using core::Json;

// value() throws when the text does not parse, so a slip in a test body fails the test instead of
// passing on an empty value.
Json json(const char* text) {
    return core::parse_json(text).value();
}

// The pointers own nothing, so strings built at run time must outlive the cases that point to
// them. Tool results default to none, which lets a case leave them out and still have that
// checked.
struct Case {
    const char* name;
    const char* body;
    const char* prompt;
    std::vector<std::pair<std::string, std::string>> tool_results = {};
};

TEST(CopilotPlan, PromptsAndToolSections) {
    // A request, a tool call and its result, written without the enclosing brackets so that the
    // bodies below can append further messages.
    const std::string tool_turn =
        R"({"role":"user","content":"A"},)"
        R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"find","arguments":"{}"}}]},)"
        R"({"role":"tool","tool_call_id":"1","content":"ok"})";
    const std::string with_tools = R"({"messages":[)" + tool_turn + "]}";
    const std::string plain_after =
        R"({"messages":[)" + tool_turn + R"(,{"role":"user","content":"D"}]})";
    // A mark of true leaves the message an ordinary request, so it shares its expected prompt with
    // the unmarked one. The follow-up test below uses a string as the mark, and there the message
    // joins the tool results.
    const std::string true_synthetic =
        R"({"messages":[)" + tool_turn + R"(,{"role":"user","content":"D","synthetic":true}]})";
    // With nothing from the user after the tool calls, A is still the open request. It leads the
    // prompt, and the work done since goes into the progress block.
    const std::string progress =
        "A\n\nWork already done for this request (the app ran these tool calls):\n<progress>\n"
        "[assistant]\n[tool call find] {}\n\n[tool result]\nok\n\n</progress>\nContinue from here.";
    // Once D follows, the same tool calls are history: they move into the conversation block, and
    // no tool results are handed over.
    const std::string earlier_with_progress =
        "Earlier conversation in this chat, recorded by the app:\n<conversation>\n[user]\nA\n\n"
        "[assistant]\n[tool call find] {}\n\n[tool result]\nok\n\n</conversation>\n\n"
        "Latest request:\nD";
    // Without a user message the prompt is the conversation block and a request to continue. The
    // unknown role "robot" leaves no trace in it.
    const std::vector<Case> cases = {
        {"empty", "{}", "<conversation>\n</conversation>\nContinue from here."},
        {"alone", R"({"messages":[{"role":"user","content":"Hi"}]})", "Hi"},
        {"earlier",
         R"({"messages":[{"role":"user","content":"A"},{"role":"assistant","content":"B"},{"role":"user","content":"C"}]})",
         "Earlier conversation in this chat, recorded by the app:\n<conversation>\n[user]\nA\n\n"
         "[assistant]\nB\n\n</conversation>\n\nLatest request:\nC"},
        {"tool section", with_tools.c_str(), progress.c_str(), {{"1", "ok"}}},
        {"plain user after", plain_after.c_str(), earlier_with_progress.c_str()},
        {"synthetic true", true_synthetic.c_str(), earlier_with_progress.c_str()},
        {"no user",
         R"({"messages":[{"role":"assistant","content":"B"},{"role":"robot","content":"R"}]})",
         "<conversation>\n[assistant]\nB\n\n</conversation>\nContinue from here."},
    };
    for (const auto& c : cases) {
        Plan p = connections::copilot::plan(json(c.body));
        EXPECT_EQ(p.prompt, c.prompt) << c.name;
        EXPECT_EQ(p.tool_results, c.tool_results) << c.name;
    }
}

TEST(CopilotPlan, DefaultsSystemTextToolsAndEffort) {
    // A body that is not an object is planned like an empty one, with defaults throughout.
    Plan empty = connections::copilot::plan(json("[1,2]"));
    EXPECT_EQ(empty.model, "auto");
    EXPECT_EQ(empty.system, "");
    EXPECT_TRUE(empty.tools.empty());
    EXPECT_FALSE(empty.effort);

    Plan p = connections::copilot::plan(json(R"({
        "model":"",
        "reasoning":{"effort":""},
        "messages":[{"role":"system","content":"A"},{"role":"system","content":""},
                    {"role":"system","content":[{"type":"text","text":"B"}]},
                    {"role":"user","content":"Hi"}],
        "tools":[{"type":"function","function":{"name":"only"}},
                 {"function":{"name":7}},
                 {"function":{"name":"full","description":"d","parameters":null}}]})"));
    // Defaults replace absent fields only: an empty model stays empty instead of turning into
    // "auto", and the empty effort is likewise kept.
    EXPECT_EQ(p.model, "");
    EXPECT_EQ(p.effort, std::optional<std::string>(""));
    // System texts are joined with a blank line, and the empty one keeps its place: "A", two
    // newlines, nothing, two newlines, "B".
    EXPECT_EQ(p.system, "A\n\n\n\nB");
    EXPECT_EQ(p.prompt, "Hi");
    // The tool whose name is a number is dropped, so "full" moves up to index 1.
    ASSERT_EQ(p.tools.size(), 2u);
    EXPECT_EQ(p.tools[0].name, "only");
    EXPECT_EQ(p.tools[0].description, "");
    // Parameters left out become an empty object schema, while an explicit null is passed on as
    // null.
    EXPECT_EQ(core::dump_json(p.tools[0].parameters), R"({"type":"object","properties":{}})");
    EXPECT_EQ(p.tools[1].parameters, Json());
}

TEST(CopilotPlan, PicturesComeOnlyFromBase64DataUrls) {
    Json content = json(R"([
        {"type":"text","text":"look"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
        {"type":"image_url","image_url":{"url":"https://x/y.png"}},
        {"type":"image_url","image_url":{"url":"data:image/png,AAAA"}},
        {"type":"text","text":5}, "loose", {"type":"audio"}])");
    auto parts = connections::copilot::content_parts(content);
    // The parts after "look" add a single newline between them and no text of their own.
    EXPECT_EQ(parts.text, "look\n");
    ASSERT_EQ(parts.pictures.size(), 1u);
    EXPECT_EQ(parts.pictures[0].mime_type, "image/png");
    EXPECT_EQ(parts.pictures[0].data, "AAAA");
    // The transcript marks the one accepted picture with [image]; the two refused addresses leave
    // no mark.
    EXPECT_EQ(connections::copilot::transcript({Json{{"role", "user"}, {"content", content}}}),
              "[user]\nlook\n\n[image]\n\n");
}

TEST(CopilotPlan, FollowUpsJoinTheLastToolResult) {
    Plan p = connections::copilot::plan(json(R"({"messages":[
        {"role":"user","content":"A"},
        {"role":"assistant","tool_calls":[{"function":{"name":"f"}}]},
        {"role":"tool","tool_call_id":"1","content":"one"},
        {"role":"tool","content":"two"},
        {"role":"user","synthetic":"s","content":[{"type":"text","text":"more"},
            {"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}}]},
        {"role":"user","synthetic":"s","content":""}]})"));
    // Results keep the order of their messages, and one without a call id is paired with an empty
    // id.
    EXPECT_EQ(p.tool_results,
              (std::vector<std::pair<std::string, std::string>>{{"1", "one"}, {"", "two"}}));
    // The second marked message is empty and adds nothing, not even a separator.
    EXPECT_EQ(p.follow_up.text, "more");
    ASSERT_EQ(p.attachments.size(), 1u);  // the follow-up picture, for a new session
    // Without a follow-up, or with an empty one, the result stays a plain JSON string.
    EXPECT_EQ(core::dump_json(connections::copilot::tool_result("one", nullptr)), R"("one")");
    connections::copilot::FollowUp none;
    EXPECT_EQ(core::dump_json(connections::copilot::tool_result("one", &none)), R"("one")");
    // A follow-up with content turns the result into an object: its text is appended after a blank
    // line and its picture travels in the binary list.
    EXPECT_EQ(core::dump_json(connections::copilot::tool_result("two", &p.follow_up)),
              R"({"textResultForLlm":"two\n\nmore","resultType":"success",)"
              R"("binaryResultsForLlm":[{"data":"QQ==","mimeType":"image/png","type":"image"}]})");
}

}  // namespace
