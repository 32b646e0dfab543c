// The strict reader behind every store and raw-body header that this
// program parses itself: what it refuses, and that its messages say which
// key and where.
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

namespace jr = core::json_reader;

namespace {

// A two-field record like the stores' ones: a required flag and an optional
// text that may be null.
struct Sample {
    // The dash marks a note that no reader has touched, which tells "left at its default" apart
    // from an empty text that was read.
    bool flag = false;
    std::string note = "-";
};

// Each field pairs a key with whether it is required and a function that stores the value in `s`.
// read_record matches the keys, calls the functions and reports missing or repeated fields, so the
// lambdas deal only with their own value.
jr::Read<Sample> read_sample(const jr::Node& node) {
    Sample s;
    // The order matters: a record may also be written as an array, whose elements are matched to
    // the fields by position, as in [true,"n"].
    const jr::Field fields[] = {
        {"flag", true,
         [&s](const jr::Node& n) -> jr::ReadStatus {
             auto v = jr::read_bool(n);
             if (!v) return std::unexpected(v.error());
             s.flag = *v;
             return {};
         }},
        {"note", false,
         [&s](const jr::Node& n) -> jr::ReadStatus {
             // Null counts as read but leaves the default, so a null note and a missing one give
             // the same record.
             if (n.kind() == jr::Node::Kind::null) return {};
             auto v = jr::read_string(n);
             if (!v) return std::unexpected(v.error());
             s.note = *v;
             return {};
         }},
    };
    // The name given here is what the messages show, as in "expected struct Sample".
    if (auto r = jr::read_record(node, "struct Sample", fields); !r)
        return std::unexpected(r.error());
    return s;
}

// For a value that is already parsed, where no syntax fault can arise.
std::string sample_error_of(const jr::Node& node) {
    auto s = read_sample(node);
    return s ? "ok" : s.error().text();
}

// The whole text is parsed before any field is looked at, so a syntax fault is reported ahead of a
// record fault.
std::string sample_error(const std::string& text) {
    auto node = jr::parse(text);
    if (!node) return node.error().text();
    auto s = read_sample(*node);
    return s ? "ok" : s.error().text();
}

}  // namespace

TEST(JsonReader, RefusesWhatTheStoresMustNotAccept) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"flag\":true} x", "trailing characters at line 1 column 15"},
        {"{\"flag\":true}{}", "trailing characters at line 1 column 14"},
        {"{\"flag\":true,}", "trailing comma at line 1 column 14"},
        {"{\"flag\":tru}", "expected ident at line 1 column 12"},
        {"{\"flag\":1e999}", "number out of range at line 1 column 13"},
        {"{\"flag\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"flag\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"flag\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        {"{}", "missing field `flag` at line 1 column 2"},
        {"{\n\"note\": \"x\"\n}", "missing field `flag` at line 3 column 1"},
        {"{\"flag\":true,\"flag\":false}", "duplicate field `flag` at line 1 column 19"},
        {"{\"flag\":\"yes\"}",
         "invalid type: string \"yes\", expected a boolean at line 1 column 13"},
        {"{\"flag\":true,\"note\":5}",
         "invalid type: integer `5`, expected a string at line 1 column 21"},
        {"[]", "invalid length 0, expected struct Sample with 2 elements at line 1 column 2"},
        {"[true,\"a\",1]",
         "invalid length 3, expected fewer elements in array at line 1 column 12"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(sample_error(text), expected) << text;
}

TEST(JsonReader, AcceptsTheRecordForms) {
    const std::pair<const char*, const char*> cases[] = {
        {" {\"note\":null,\"other\":[1,{\"x\":2}],\"flag\":true}\r\n\t", "-"},
        {"{\"flag\":false,\"note\":\"\\u00e9\\uD83D\\uDE00\"}", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"[true]", "-"},
        {"[true,\"n\"]", "n"},
    };
    for (auto [text, note] : cases) {
        auto node = jr::parse(text);
        ASSERT_TRUE(node) << text << ": " << node.error().text();
        auto s = read_sample(*node);
        ASSERT_TRUE(s) << text << ": " << s.error().text();
        EXPECT_EQ(s->note, note) << text;
    }
}

TEST(JsonReader, NestingStopsAfter128Levels) {
    // Writes `depth` opening brackets and then as many closing ones, so nested(2) is [[]].
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(jr::parse(nested(128)));
    // The limit is met on opening the 129th bracket, which is why the column is 129 and not
    // somewhere among the closing ones.
    auto deep = jr::parse(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
}

// Numbers at the edges of the double's range are read as the library reads
// them: refused where it finds no finite value, and otherwise the same double
// down to the sign of a zero, taken as a value or as a float field. The
// exponent must be weighed against a mantissa of any length.
TEST(JsonReader, NumbersAtTheEdgesOfTheRangeReadAsTheLibraryReadsThem) {
    // 2^20 = 1048576 zeros. After "0." they make the following 1 worth 10^-1048577, so e1048880
    // gives 10^303, which a double holds, while e1048886 gives 10^309, which is past its largest
    // value of about 1.8 * 10^308. An exponent judged without the mantissa would get both wrong.
    const std::string zeros(1 << 20, '0');
    // The digits sit on either side of a rounding edge. 1.7976931348623157e308 is the largest
    // double, and the same ending in 9 rounds beyond it. 2.4703282292062327e-324 lies just under
    // half the smallest double and becomes zero, while ...328 lies just over and rounds up to it.
    const std::string texts[] = {
        "1e308",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "-1e309",
        "4.9e-324",
        "-2.4703282292062328e-324",
        "2.4703282292062327e-324",
        "1e-400",
        "-1e-400",
        "-0.0",
        "0e99999999999999999999",
        "-1e-99999999999999999999",
        "1e+99999999999999999999",
        // About a million places between the point and the first digit,
        // against exponents past a million.
        "0." + zeros + "1e10000000",
        "1" + zeros + "e-10000000",
        "-1" + zeros + "e-10000000",
        "0." + zeros + "1e1000000",
        "-0." + zeros + "1e1048880",
        "0." + zeros + "1e1048886",
    };
    for (const std::string& text : texts) {
        // Some texts are over a million characters long, so a failure shows only the first and
        // last twelve.
        const std::string shown =
            text.size() > 40 ? text.substr(0, 12) + "…" + text.substr(text.size() - 12) : text;
        // Stays empty when the library throws, which is how it refuses a number with no finite
        // value.
        std::optional<double> library;
        try {
            library = core::Json::parse(text).get<double>();
        } catch (const core::Json::exception&) {
        }
        auto tree = jr::parse(text);
        EXPECT_EQ(tree.has_value(), library.has_value()) << shown;
        // Compared as bits because == calls 0.0 and -0.0 equal, and the sign of a zero must
        // survive.
        const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        if (!tree) {
            // `message` is the fault alone; text() would add the line and column.
            EXPECT_EQ(tree.error().message, "number out of range") << shown;
        } else if (library) {
            // `library` is tested again above because a failed EXPECT does not stop the loop, and
            // reading an empty optional must be avoided. The tree is then read both ways, as a
            // value and as a float field.
            EXPECT_EQ(bits(jr::to_json(*tree).get<double>()), bits(*library)) << shown;
            EXPECT_EQ(bits(*jr::read_f64(*tree)), bits(*library)) << shown;
        }
    }
}

TEST(JsonReader, ValuesWithoutTextHaveNoPosition) {
    // This tree is made from a value and not from text, so the message ends without "at line ...
    // column ...".
    auto s = read_sample(jr::from_json(core::Json{{"note", "x"}}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "missing field `flag`");
}

TEST(JsonReader, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
    auto node =
        jr::parse("{\"b\":1,\"a\":2.50,\"b\":[true],\"n\":-3,\"big\":18446744073709551615}");
    ASSERT_TRUE(node);
    // The key b stays ahead of a but holds [true], its later value. The largest u64 comes out
    // digit for digit, which it would not if it passed through a double.
    EXPECT_EQ(core::dump_json(jr::to_json(*node)),
              "{\"b\":[true],\"a\":2.5,\"n\":-3,\"big\":18446744073709551615}");
}

namespace {

// A record read through the stored-field helpers, the way the stores read
// theirs.
struct Counts {
    std::string name;
    bool on = false;
    std::uint64_t count = 0;
    double ratio = 0;
};

// Reads `text` into `out` through the stored-field helpers.
jr::ReadStatus read_counts(std::string_view text, Counts& out) {
    // Each helper ties a key to a member of `out`, which is filled as the record is read. The
    // order is also the order of the array form, so ["",false,0,3] sets name, on, count and ratio.
    const jr::Field fields[] = {
        jr::string_field("name", out.name),
        jr::bool_field("on", out.on),
        jr::u64_field("count", out.count),
        jr::f64_field("ratio", out.ratio),
    };
    // Parses the text and hands its root to the lambda. A fault from either step comes back in the
    // same form, with its position.
    return jr::parse_as(
        text, [&](const jr::Node& node) { return jr::read_record(node, "struct Counts", fields); });
}

}  // namespace

TEST(JsonReader, StoredFieldsTakeTheirValuesAndNameTheirFaults) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: read, with the values below
        Counts want;
    };
    // A whole number is taken for the f64 field, but 1.0 and 1e3 are refused for the u64 one
    // although they are whole. The message shows the number as it was written, so 1e3 stays 1e3.
    // 18446744073709551616 is 2^64, one more than fits.
    const Case cases[] = {
        {R"({"ratio":-1.5e2,"count":18446744073709551615,"on":true,"name":"n"})",
         nullptr,
         {"n", true, 18446744073709551615u, -150}},
        {R"(["",false,0,3])", nullptr, {"", false, 0, 3}},
        {R"({"name":"n","on":true,"ratio":1})", "missing field `count` at line 1 column 32"},
        {R"({"name":"n","on":true,"count":1.0,"ratio":1})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 33"},
        {R"({"name":"n","on":true,"count":1e3,"ratio":1})",
         "invalid type: floating point `1e3`, expected u64 at line 1 column 33"},
        {R"({"name":"n","on":true,"count":-1,"ratio":1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 32"},
        {R"({"name":"n","on":true,"count":18446744073709551616,"ratio":1})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 50"},
        {R"({"name":"n","on":true,"count":1,"ratio":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 43"},
        {R"(["n",true,1,null])", "invalid type: null, expected f64 at line 1 column 16"},
        {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
    };
    for (const Case& c : cases) {
        Counts got;
        auto status = read_counts(c.text, got);
        // A row that expects a fault ends here; what the failed read left in `got` is not checked.
        if (c.error) {
            ASSERT_FALSE(status) << c.text;
            EXPECT_EQ(status.error().text(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(status) << c.text << ": " << status.error().text();
        EXPECT_EQ(got.name, c.want.name) << c.text;
        EXPECT_EQ(got.on, c.want.on) << c.text;
        EXPECT_EQ(got.count, c.want.count) << c.text;
        EXPECT_EQ(got.ratio, c.want.ratio) << c.text;
    }
}

// A value taken out of a larger text (a request line's arguments) keeps its
// texts, numbers and positions, and nothing of the text around it.
TEST(JsonReader, SubtreeKeepsItsValuesAndPositions) {
    // The line breaks are placed so that flag falls on the third line of the whole text, which the
    // position check below relies on.
    auto whole = jr::parse(
        "{\"cmd\":\"x\",\n\"args\":{\"note\":\"\\u00e9\",\"n\":[1.50,{}],\n\"flag\":3},"
        "\"after\":\"y\"}");
    ASSERT_TRUE(whole);
    std::optional<jr::Node> args;
    for (const jr::Member& m : jr::Node(*whole).members())
        if (m.key == "args") args = m.value;
    ASSERT_TRUE(args);
    const jr::Tree part = jr::subtree(*args);
    EXPECT_EQ(core::dump_json(jr::to_json(part)),
              "{\"note\":\"\xc3\xa9\",\"n\":[1.5,{}],\"flag\":3}");
    EXPECT_EQ(sample_error_of(part),
              "invalid type: integer `3`, expected a boolean at line 3 column 8");
}
