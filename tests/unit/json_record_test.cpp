// Record tables: the writer and the reader that one field list gives, and
// the rules the reader holds a value to.
#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jr = core::json_reader;
namespace jrec = core::json_record;
using jrec::Presence;

namespace {

struct Inner {
    std::string label;
    std::int64_t at = 0;
    bool operator==(const Inner&) const = default;
};

const jrec::Table<Inner> kInner{
    "struct Inner", {jrec::field<&Inner::label>("label"), jrec::field<&Inner::at>("at")}};

}  // namespace

// Inner records are written and read by their own table.
template <>
struct core::json_record::Codec<Inner> : jrec::TableCodec<Inner, kInner> {};

namespace {

// One field of each kind and presence.
struct Outer {
    std::string name;
    std::uint64_t size = 0;
    double ratio = 0;
    bool flag = false;
    std::int64_t revision = 7;
    std::optional<std::string> moved;
    std::optional<std::string> path;
    std::optional<Inner> inner;
    std::vector<Inner> list;
    std::vector<std::string> tags;
    core::Json extra;
    bool operator==(const Outer&) const = default;
};

const jrec::Table<Outer> kOuter{"struct Outer",
                                {
                                    jrec::field<&Outer::name>("name"),
                                    jrec::field<&Outer::size>("size"),
                                    jrec::field<&Outer::ratio>("ratio", Presence::defaulted),
                                    jrec::field<&Outer::flag>("flag", Presence::when_set),
                                    jrec::field<&Outer::revision>("revision", Presence::defaulted),
                                    jrec::field<&Outer::moved>("moved", Presence::when_set),
                                    jrec::field<&Outer::path>("path", Presence::defaulted),
                                    jrec::field<&Outer::inner>("inner", Presence::when_set),
                                    jrec::field<&Outer::list>("list", Presence::defaulted),
                                    jrec::field<&Outer::tags>("tags", Presence::defaulted),
                                    jrec::field<&Outer::extra>("extra", Presence::when_set),
                                }};

// A record reached through accessors, as generated messages are.
class Message {
  public:
    const std::string& kind() const { return kind_; }
    std::string* mutable_kind() { return &kind_; }
    std::int64_t seq() const { return seq_; }
    void set_seq(std::int64_t value) { seq_ = value; }

  private:
    std::string kind_;
    std::int64_t seq_ = 0;
};

const jrec::Table<Message> kMessage{
    "struct Message",
    {jrec::accessor_field<&Message::kind, &Message::mutable_kind>("kind", Presence::defaulted),
     jrec::accessor_field<&Message::seq, &Message::set_seq>("seq", Presence::defaulted)},
    {.refuse_repeats = false}};

std::string read_outer(std::string_view text) {
    auto read = jr::parse_as(text, [](const jr::Node& n) { return kOuter.read(n); });
    return read ? core::dump_json(kOuter.write(*read)) : read.error().text();
}

}  // namespace

TEST(JsonRecord, EveryFieldWrittenIsReadBack) {
    Outer full;
    full.name = "n";
    full.size = 18'446'744'073'709'551'615u;
    full.ratio = 0.25;
    full.flag = true;
    full.revision = -9'007'199'254'740'993;
    full.moved = "";
    full.path = "/p";
    full.inner = Inner{"i", 3};
    full.list = {Inner{"a", 1}, Inner{"b", -2}};
    full.tags = {"x", "y"};
    full.extra = core::Json{{"any", {1, "two"}}};
    const std::string text = core::dump_json(kOuter.write(full));
    auto read = jr::parse_as(text, [](const jr::Node& n) { return kOuter.read(n); });
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, full);

    Message message;
    *message.mutable_kind() = "k";
    message.set_seq(-5);
    EXPECT_EQ(core::dump_json(kMessage.write(message)), R"({"kind":"k","seq":-5})");
    auto back = jr::parse_as(core::dump_json(kMessage.write(message)),
                             [](const jr::Node& n) { return kMessage.read(n); });
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->kind(), "k");
    EXPECT_EQ(back->seq(), -5);
}

TEST(JsonRecord, PresenceDecidesWhatIsWrittenAndWhatMayBeLeftOut) {
    // Keys go in table order; empty when_set fields are left out, defaulted
    // ones written (an unset optional as null).
    EXPECT_EQ(core::dump_json(kOuter.write(Outer{.name = "n", .size = 1})),
              R"({"name":"n","size":1,"ratio":0.0,"revision":7,"path":null,"list":[],"tags":[]})");
    const std::pair<const char*, const char*> cases[] = {
        // Left-out fields keep the record's defaults; null reads as unset.
        {R"({"size":2,"name":"n","path":null,"moved":null,"other":[1]})",
         R"({"name":"n","size":2,"ratio":0.0,"revision":7,"path":null,"list":[],"tags":[]})"},
        {R"(["n",3,1.5,true])",
         R"({"name":"n","size":3,"ratio":1.5,"flag":true,"revision":7,"path":null,"list":[],"tags":[]})"},
        {R"({"name":"n"})", "missing field `size` at line 1 column 12"},
        {R"({"name":"n","size":1,"name":"m"})", "duplicate field `name` at line 1 column 27"},
        {R"({"name":"n","size":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"name":"n","size":1,"inner":{"label":"l"}})",
         "missing field `at` at line 1 column 42"},
        {R"({"name":"n","size":1,"list":[{"label":"l","at":"1"}]})",
         "invalid type: string \"1\", expected i64 at line 1 column 50"},
        {R"(["n"])", "invalid length 1, expected struct Outer with 11 elements at line 1 column 5"},
        {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_outer(text), expected) << text;
}

TEST(JsonRecord, ArgumentRulesTakeARepeatedKeysLastValue) {
    auto read = jr::parse_as(R"({"seq":1,"kind":"a","seq":2})",
                             [](const jr::Node& n) { return kMessage.read(n); });
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->seq(), 2);
    // The repeated key is read in its first place: its fault comes first.
    auto fault = jr::parse_as(R"({"seq":1,"kind":5,"seq":"x"})",
                              [](const jr::Node& n) { return kMessage.read(n); });
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().message, "invalid type: string \"x\", expected i64");
}
