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

// 32-bit numbers, two of them reached the way generated messages mark an
// optional one: a has_ accessor beside the getter and the setter.
class Gauge {
  public:
    std::int32_t low = 0;
    std::uint32_t high = 0;
    bool has_cap() const { return cap_.has_value(); }
    std::int32_t cap() const { return cap_.value_or(0); }
    void set_cap(std::int32_t value) { cap_ = value; }
    bool has_step() const { return step_.has_value(); }
    std::uint32_t step() const { return step_.value_or(0); }
    void set_step(std::uint32_t value) { step_ = value; }

  private:
    std::optional<std::int32_t> cap_;
    std::optional<std::uint32_t> step_;
};

const jrec::Table<Gauge> kGauge{
    "struct Gauge",
    {jrec::field<&Gauge::low>("low", Presence::defaulted),
     jrec::field<&Gauge::high>("high", Presence::defaulted),
     jrec::optional_accessor_field<&Gauge::has_cap, &Gauge::cap, &Gauge::set_cap>(
         "cap", Presence::defaulted),
     jrec::optional_accessor_field<&Gauge::has_step, &Gauge::step, &Gauge::set_step>(
         "step", Presence::when_set)}};

// The record read from `text` and written again, or the reader's fault.
template <class R>
std::string read_back(const jrec::Table<R>& table, std::string_view text) {
    auto read = jr::parse_as(text, [&](const jr::Node& n) { return table.read(n); });
    return read ? core::dump_json(table.write(*read)) : read.error().text();
}

std::string read_outer(std::string_view text) {
    return read_back(kOuter, text);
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

TEST(JsonRecord, ThirtyTwoBitNumbersAndOptionalAccessors) {
    const std::pair<const char*, const char*> cases[] = {
        // Unset writes null, or nothing when_set; null reads as unset, not 0.
        {"{}", R"({"low":0,"high":0,"cap":null})"},
        {R"({"cap":null,"step":null})", R"({"low":0,"high":0,"cap":null})"},
        // The bounds are taken; a set zero is still set.
        {R"({"low":-2147483648,"high":4294967295,"cap":2147483647,"step":0})",
         R"({"low":-2147483648,"high":4294967295,"cap":2147483647,"step":0})"},
        {R"({"low":2147483647,"high":0,"cap":-2147483648,"step":4294967295})",
         R"({"low":2147483647,"high":0,"cap":-2147483648,"step":4294967295})"},
        {R"({"low":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"low":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"high":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        // A negative number is refused by the unsigned 64-bit reading first.
        {R"({"high":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        // The optional accessors read through the same codecs.
        {R"({"cap":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"step":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_back(kGauge, text), expected) << text;
}
