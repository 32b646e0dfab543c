#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "core/child_process.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/gobject.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/keyed_hash.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"
#include "support/colliding_keys.hpp"

using namespace std::chrono_literals;

TEST(Encoding, HexRoundTripAcceptsUpperCase) {
    core::Bytes bytes{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(core::hex_encode(bytes), "00abff10");
    EXPECT_EQ(core::hex_decode("00ABff10"), bytes);
    EXPECT_FALSE(core::hex_decode("abc"));
    EXPECT_FALSE(core::hex_decode("zz"));
}

TEST(Encoding, Base64Vectors) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(core::base64_encode(core::as_bytes(plain)), encoded);
        auto back = core::base64_decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(core::as_text(*back), plain);
    }
    EXPECT_FALSE(core::base64_decode("Zg="));   // wrong padding
    EXPECT_FALSE(core::base64_decode("Zh=="));  // non-zero leftover bits
    EXPECT_FALSE(core::base64_decode("Z!=="));
    core::Bytes url{0xfb, 0xff};
    EXPECT_EQ(core::base64url_encode(url), "-_8");
    EXPECT_EQ(core::base64url_decode("-_8"), url);
}

TEST(Encoding, Utf8LossyReplacesEachMaximalInvalidSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xed\x95\x9c", "\xed\x95\x9c"},                          // 한
        {"a\xffz", "a\xef\xbf\xbdz"},                              // stray byte
        {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated 3-byte sequence
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // 4-byte sequence
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(core::utf8_lossy(in), want);
    EXPECT_FALSE(core::is_valid_utf8("a\xff"));
    EXPECT_TRUE(core::is_valid_utf8("\xed\x95\x9c"));
}

TEST(Encoding, Utf8StartTellsACutShortCharacterFromABrokenOne) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::size_t valid;
        bool cut_short;
    };
    const Case cases[] = {
        {"abc", 3, false},
        {"a\0b"s, 3, false},                 // NUL is a character
        {"a\0\xea\xb0"s, 2, true},           // 가 cut after a NUL
        {"\xf0\x9f\x98", 0, true},           // a 4-byte sequence cut short
        {"a\xff", 1, false},                 // no lead byte
        {"\xc0", 0, false},                  // a lead that starts no character
        {"\xe0\x80", 0, false},              // overlong: no byte can finish it
        {"\xed\x95\x9c\xed\xa0", 3, false},  // surrogate after 한
    };
    for (const Case& c : cases) {
        auto start = core::utf8_start(c.bytes);
        EXPECT_EQ(start.valid, c.valid) << core::hex_encode(core::as_bytes(c.bytes));
        EXPECT_EQ(start.cut_short, c.cut_short) << core::hex_encode(core::as_bytes(c.bytes));
    }
}

TEST(Encoding, CharactersAreCountedAndReadAsTheLossyTextShowsThem) {
    struct Case {
        std::string bytes;
        std::size_t characters;
        char32_t first;
        std::size_t first_length;
    };
    const Case cases[] = {
        {"abc", 3, U'a', 1},
        {"\xed\x95\x9c\xea\xb8\x80", 2, U'\uD55C', 3},  // 한글
        {"\xc3\xa9!", 2, U'\u00E9', 2},
        {"\xf0\x9f\x98\x80", 1, U'\U0001F600', 4},
        {"\xff!", 2, U'\uFFFD', 1},         // stray byte
        {"\xe2\x82!", 2, U'\uFFFD', 2},     // cut-short sequence: one character
        {"\xed\xa0\x80", 3, U'\uFFFD', 1},  // surrogate: each byte
        {"\xc0\xa0", 2, U'\uFFFD', 1},      // an overlong space is no space
    };
    for (const Case& c : cases) {
        const std::string hex = core::hex_encode(core::as_bytes(c.bytes));
        EXPECT_EQ(core::utf8_length(c.bytes), c.characters) << hex;
        EXPECT_EQ(core::utf8_length(core::utf8_lossy(c.bytes)), c.characters) << hex;
        auto first = core::code_point_at(c.bytes, 0);
        EXPECT_EQ(first.value, c.first) << hex;
        EXPECT_EQ(first.length, c.first_length) << hex;
    }
    EXPECT_EQ(core::utf8_length(""), 0u);
}

TEST(Encoding, TrimmingTakesUnicodeWhiteSpaceFromBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a", "a"},                                     // every ASCII space
        {"\xc2\x85z\xc2\xa0", "z"},                                // NEL, no-break space
        {"\xe3\x80\x80\xec\x9d\xb4\xe2\x80\x83", "\xec\x9d\xb4"},  // ideographic, em space
        {"\xe2\x80\xa8 \xe2\x80\xa9", ""},                         // line, paragraph separators
        {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},                        // zero-width space is no space
        {"\xef\xbb\xbfz", "\xef\xbb\xbfz"},                        // nor a byte-order mark
        {" a\xff ", "a\xff"},                                      // an invalid byte stays
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(core::trim_white_space(in), want) << core::hex_encode(core::as_bytes(in));
    for (char32_t c : {U'\u1680', U'\u2000', U'\u200A', U'\u202F', U'\u205F'})
        EXPECT_TRUE(core::is_white_space(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\u0008', U'\u001C'})
        EXPECT_FALSE(core::is_white_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(Encoding, PairsArePercentEncodedInTheirOrder) {
    EXPECT_EQ(core::encode_pairs({}), "");
    EXPECT_EQ(core::encode_pairs({{"redirect_uri", "http://127.0.0.1:8/callback"},
                                  {"scope", "openid email"},
                                  {"empty", ""},
                                  {"a&b=c", "x+y~z"},
                                  {"name", "\xed\x95\x9c"}}),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2Fcallback&scope=openid%20email&empty="
              "&a%26b%3Dc=x%2By~z&name=%ED%95%9C");
}

TEST(Crypto, Sha256KnownDigestsAndIncremental) {
    EXPECT_EQ(core::sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(core::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    core::Sha256 h;
    h.update(std::string_view("a"));
    h.update(std::string_view("bc"));
    EXPECT_EQ(core::hex_encode(h.finish()), core::sha256_hex(std::string_view("abc")));
}

TEST(Crypto, RandomHexIsFreshAndSized) {
    auto a = core::random_hex(16), b = core::random_hex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

// The 64-bit vectors its authors publish: key 00..0f, message 00..(n-1).
TEST(Crypto, SipHashGivesItsAuthorsVectors) {
    core::SipKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
    const std::pair<std::size_t, std::uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31},  {1, 0x74f839c593dc67fd},  {2, 0x0d6c8009d9a94f5a},
        {3, 0x85676696d7fb7e2d},  {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
        {9, 0x9e0082df0ba9e4b0},  {15, 0xa129ca6149be45e5}, {16, 0x3f2acc7f57c29bdb},
        {63, 0x958a324ceb064572},
    };
    std::string message;
    for (const auto& [length, expected] : vectors) {
        while (message.size() < length) message += char(message.size());
        EXPECT_EQ(core::siphash24(key, message), expected) << length << " bytes";
    }
}

TEST(Json, KeepsKeyOrder) {
    auto v = core::parse_json(R"({"b":1,"a":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(core::dump_json(*v), R"({"b":1,"a":2})");
}

TEST(Json, StrictReaderRefusesRepeatedKeysAtAnyDepth) {
    EXPECT_TRUE(core::parse_json(R"({"a":1,"a":2})"));
    auto top = core::parse_json_strict(R"({"a":1,"a":2})");
    ASSERT_FALSE(top);
    EXPECT_NE(top.error().message.find("duplicate field `a`"), std::string::npos);
    EXPECT_FALSE(core::parse_json_strict(R"({"x":[{"k":1,"k":1}]})"));
    // The same key in sibling objects is fine.
    EXPECT_TRUE(core::parse_json_strict(R"({"x":{"k":1},"y":{"k":2}})"));
    EXPECT_FALSE(core::parse_json_strict("{"));
}

// Every text is held to one nesting bound, on the library's road too (the
// program's own reader leaves a text behind a byte-order mark to it, and the
// strict reader always takes it): the level past the bound is refused where
// it opens, with the program's reader's own message and position, before a
// value too deep to copy or write is made.
TEST(Json, NestingPastTheBoundIsRefusedWhereItOpens) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    std::string pairs;
    for (int i = 0; i < 64; ++i) pairs += R"({"a[":[)";
    struct Case {
        std::string text;
        std::string fault;  // empty: read
        bool own_reader_agrees = true;
    };
    const Case cases[] = {
        {nested(128), ""},
        {nested(129), "recursion limit exceeded at line 1 column 129"},
        {nested(100000), "recursion limit exceeded at line 1 column 129"},
        {"\xEF\xBB\xBF" + nested(129), "recursion limit exceeded at line 1 column 132", false},
        // Brackets inside strings are no nesting, an escaped backslash ends
        // no string, and lines are counted: the 64th pair's object opens the
        // 129th level.
        {R"({"[{\"":)"
         "\n"
         R"(["]\\",)" +
             pairs,
         "recursion limit exceeded at line 2 column 449"},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text.substr(0, 40);
        for (auto parse : {core::parse_json, core::parse_json_strict}) {
            auto read = parse(c.text);
            if (c.fault.empty()) {
                ASSERT_TRUE(read) << shown << ": " << read.error().message;
                EXPECT_EQ(core::dump_json(core::Json(*read)), c.text);
            } else {
                ASSERT_FALSE(read) << shown;
                EXPECT_EQ(read.error().message, c.fault) << shown;
            }
        }
        if (!c.fault.empty() && c.own_reader_agrees) {
            EXPECT_EQ(core::json_reader::parse(c.text).error().text(), c.fault) << shown;
        }
    }
}

TEST(Json, OnlyWhiteSpaceMayFollowTheValue) {
    using namespace std::string_view_literals;
    for (std::string_view text : {"[\"a\",\"b\"]\0garbage"sv, "{\"k\":1}\0"sv, "\0[1]"sv,
                                  "[1] \n\0 "sv, "[\"a\\u0041\"]\0x"sv}) {
        EXPECT_FALSE(core::parse_json(text)) << text;
        EXPECT_FALSE(core::parse_json_strict(text)) << text;
    }
    EXPECT_TRUE(core::parse_json("[\"a\\u0041\"] \r\n\t"));
    EXPECT_TRUE(core::parse_json_strict("[\"a\\u0041\"] \r\n\t"));
}

// Whether two values are equal down to each number's kind and each object's
// key order.
bool same_json(const core::Json& a, const core::Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y)
            if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b && a.dump() == b.dump();
}

// parse_json gives what the library's parser gives for `text`: the same value,
// or a fault with the same message.
void expect_read_as_the_library_reads(const std::string& text) {
    auto ours = core::parse_json(text);
    std::optional<core::Json> library;
    std::string fault;
    try {
        library = core::Json::parse(text);
    } catch (const core::Json::exception& e) {
        fault = e.what();
    }
    ASSERT_EQ(ours.has_value(), library.has_value()) << text;
    if (library)
        EXPECT_TRUE(same_json(*ours, *library)) << text << " read as " << ours->dump();
    else
        EXPECT_EQ(ours.error().message, fault) << text;
}

// parse_json reads common text on its own and leaves the rest to the
// library's parser: either way the value, down to each number's kind and each
// object's key order, and every fault's message are the library's.
TEST(Json, ReadsAsTheLibraryReads) {
    const std::string texts[] = {
        R"( {"b":1,"a":[true,false,null,{},[],[{}]], "c" : "x"} )",
        R"({"a":1,"b":2,"a":{"c":3}})",
        R"([0,-0,7,-7,18446744073709551615,18446744073709551616,-9223372036854775808,
            -9223372036854775809,1.5,-0.0,1e2,-2.5E-3,1E+400,4.9e-324,0.1])",
        R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é한😀"])",
        "\"\xC0\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xE2\x82\"",
        "\"\x01\"",
        "\"\\ud800\"",
        "\xEF\xBB\xBF{}",
        R"({"a":1,})",
        "[1 2]",
        "01",
        "1.",
        "-",
        "1e",
        "",
        "  ",
        "[1]x",
        "tru",
        "nulls",
        "{\"a\"}",
        // The library's road: behind a byte-order mark a repeated key still
        // keeps its first place and takes its last value.
        "\xEF\xBB\xBF{\"a\":1,\"b\":2,\"a\":3}",
    };
    for (const std::string& text : texts) expect_read_as_the_library_reads(text);
    EXPECT_EQ(core::dump_json(*core::parse_json("\xEF\xBB\xBF{\"a\":1,\"b\":2,\"a\":3}")),
              R"({"a":3,"b":2})");
}

// Objects too large to search member by member are read as small ones are:
// keys in the order first given, a repeated key's last value in its first
// place, on both roads (the program's reader, and the library's behind a
// byte-order mark or a fault), and refused by the strict reader.
TEST(Json, ObjectsOfManyKeysReadAsTheLibraryReads) {
    std::string keys = "{";
    for (int i = 0; i < 100; ++i)
        keys += (i ? ",\"k" : "\"k") + std::to_string(99 - i) + "\":" + std::to_string(i);
    const std::string repeats = R"(,"k3":"again","k99":[1],"k50":{"k3":0,"k3":1},"k3":null})";
    for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
        expect_read_as_the_library_reads(prefix + keys + "}");
        expect_read_as_the_library_reads(prefix + keys + repeats);
        expect_read_as_the_library_reads(prefix + keys + repeats + ",");
        EXPECT_TRUE(core::parse_json_strict(prefix + keys + "}"));
        auto strict = core::parse_json_strict(prefix + keys + repeats);
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().message, "duplicate field `k3`");
    }
    auto read = core::parse_json(keys + repeats);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 100u);
    EXPECT_EQ(read->begin().key(), "k99");
    EXPECT_EQ((*read)["k99"], core::Json::parse("[1]"));
    EXPECT_EQ((*read)["k3"], nullptr);
    EXPECT_EQ(core::dump_json((*read)["k50"]), R"({"k3":1})");
    EXPECT_EQ(std::next(read->begin(), 96).key(), "k3");
}

// Keys a sender chose so that the library's string hash gives them all one
// value get values of their own from the program's hash, and an object of
// them reads as any other.
TEST(Crypto, KeysChosenToCollideDoNotCollideUnderTheProgramsHash) {
    const auto keys = testing_support::colliding_keys(5);
    std::set<std::size_t> library, ours;
    for (const std::string& key : keys) {
        library.insert(std::hash<std::string_view>{}(key));
        ours.insert(core::keyed_hash(key));
        EXPECT_EQ(core::keyed_hash(key), core::keyed_hash(std::string(key)));
    }
    EXPECT_EQ(library.size(), 1u);  // the keys are what they claim to be
    EXPECT_EQ(ours.size(), keys.size());
    expect_read_as_the_library_reads(testing_support::object_of(keys));
    auto strict = core::parse_json_strict(testing_support::object_of(keys));
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->size(), keys.size());
}

// JSON text as people and programs write it, made up at random: every kind of
// value, escapes, repeated keys, numbers at and past the limits of each kind,
// odd spacing; then the same texts with bytes changed, dropped and doubled, so
// that faults turn up at every place a reader can meet them.
TEST(Json, ReadsMadeUpAndDamagedTextAsTheLibraryReads) {
    std::mt19937 random(20261217);
    auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    auto space = [&] {
        static const char* const spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        return std::string(spaces[pick(std::size(spaces))]);
    };
    static const char* const numbers[] = {"0",
                                          "-0",
                                          "7",
                                          "-12",
                                          "9223372036854775807",
                                          "9223372036854775808",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "123456789012345678901234567890",
                                          "0.5",
                                          "-0.0",
                                          "1e3",
                                          "1E-3",
                                          "2.5e+10",
                                          "1e308",
                                          "1e309",
                                          "-1e400",
                                          "4.9e-324",
                                          "1e-400",
                                          "0.1",
                                          "3.141592653589793238462643383279",
                                          "00",
                                          "1.",
                                          ".5",
                                          "+1",
                                          "1e",
                                          "-"};
    static const char* const strings[] = {"",          "a",        "key",          "\\\"",
                                          "\\n\\t\\/", "\\u0041",  "\\u00e9",      "\\ud83d\\ude00",
                                          "\\ud800",   "é",        "한글",         "😀",
                                          "\x7f",      "\xc3",     "\xed\xa0\x80", "\xf0\x9f\x98",
                                          "\\x",       "tab\there"};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        switch (pick(depth > 4 ? 5 : 7)) {
            case 0:
                return numbers[pick(std::size(numbers))];
            case 1:
                return std::string("\"") + strings[pick(std::size(strings))] + "\"";
            case 2:
                return pick(2) ? "true" : "null";
            case 3:
                return "false";
            case 4:
                return numbers[pick(8)];
            case 5: {
                std::string text = "[" + space();
                for (std::size_t i = 0, n = pick(5); i < n; ++i)
                    text += (i ? "," + space() : "") + value(depth + 1) + space();
                return text + "]";
            }
            default: {
                std::string text = "{" + space();
                for (std::size_t i = 0, n = pick(5); i < n; ++i)
                    text += (i ? "," : "") + space() + "\"" + strings[pick(4)] + "\"" + space() +
                            ":" + space() + value(depth + 1);
                return text + space() + "}";
            }
        }
    };
    for (int i = 0; i < 2000; ++i) {
        std::string text = space() + value(0) + space();
        expect_read_as_the_library_reads(text);
        for (int damage = 0; damage < 3 && !text.empty(); ++damage) {
            std::string damaged = text;
            const std::size_t at = pick(damaged.size());
            switch (pick(3)) {
                case 0:
                    damaged[at] = "{}[]\",:\\0-e.\x01\xff "[pick(15)];
                    break;
                case 1:
                    damaged.erase(at, 1);
                    break;
                default:
                    damaged.insert(at, 1, damaged[at]);
            }
            expect_read_as_the_library_reads(damaged);
        }
    }
}

TEST(Json, DumpReplacesInvalidUtf8) {
    core::Json v = std::string("a\xff");
    EXPECT_EQ(core::dump_json(v), "\"a\xef\xbf\xbd\"");
}

TEST(Runtime, CancelledLongSleepEnds) {
    core::TaskPool pool({.name = "t", .max_threads = 2});
    std::atomic<bool> finished{false}, completed{true}, started{false};
    auto handle = pool.spawn([&](std::stop_token stop) {
        started = true;
        completed = core::sleep_for(stop, std::chrono::minutes(10));
        finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    handle.cancel();
    pool.wait_idle();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(completed);
}

TEST(Runtime, PoolShutdownStopsRunningTasks) {
    std::atomic<bool> stopped{false}, started{false};
    {
        core::TaskPool pool({.name = "t", .max_threads = 1});
        pool.spawn([&](std::stop_token stop) {
            started = true;
            core::sleep_for(stop, std::chrono::minutes(10));
            stopped = stop.stop_requested();
        });
        // Queued tasks are dropped at shutdown; this one must be running.
        while (!started) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(stopped);
}

TEST(Runtime, LongTasksDoNotStarveOthers) {
    core::TaskPool pool({.name = "t", .max_threads = 8});
    std::stop_source release;
    for (int i = 0; i < 3; ++i)
        pool.spawn([&](std::stop_token) { core::sleep_for(release.get_token(), 10min); });
    core::OneShot<int> done;
    auto sender = std::make_shared<core::OneShot<int>::Sender>(done.sender());
    pool.spawn([sender](std::stop_token) { sender->send(7); });
    std::stop_source never;
    EXPECT_EQ(done.wait(never.get_token()), 7);
    release.request_stop();
    pool.wait_idle();
}

TEST(Runtime, CurrentStopTokenFollowsTask) {
    core::TaskPool pool({.name = "t", .max_threads = 1});
    std::atomic<bool> saw{false};
    auto handle = pool.spawn([&](std::stop_token) {
        core::sleep_for(core::current_stop_token(), 10min);
        saw = core::current_stop_token().stop_requested();
    });
    std::this_thread::sleep_for(20ms);
    handle.cancel();
    pool.wait_idle();
    EXPECT_TRUE(saw);
}

TEST(OneShot, DroppedSenderWakesReceiver) {
    core::OneShot<int> slot;
    std::thread t([s = slot.sender()]() mutable { (void)s; });
    t.join();
    std::stop_source never;
    EXPECT_EQ(slot.wait(never.get_token()), std::nullopt);
}

TEST(OneShot, WaitEndsOnStop) {
    core::OneShot<int> slot;
    auto sender = slot.sender();
    std::stop_source stop;
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(slot.wait(stop.get_token()), std::nullopt);
    t.join();
}

// Whether a waiter gets the lock, by who holds it when the waiter comes and
// what happens next; whatever the thread timing, the answer is the same.
TEST(StopMutex, WaiterTakesTheFreeLockOrGivesUpOnItsStop) {
    enum class Then { nothing, stop, release };
    struct Case {
        const char* name;
        bool held;
        bool stopped_before;
        Then then;
        bool taken;
    };
    const Case cases[] = {
        {"a free lock is taken at once", false, false, Then::nothing, true},
        {"a free lock is taken even with the stop requested", false, true, Then::nothing, true},
        {"a waiter on a held lock gives up when its stop comes", true, false, Then::stop, false},
        {"a held lock with the stop already requested is not waited for", true, true, Then::nothing,
         false},
        {"a release wakes the waiter, which takes the lock", true, false, Then::release, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::StopMutex mutex;
        auto first = c.held ? mutex.lock({}) : std::nullopt;
        ASSERT_EQ(first.has_value(), c.held);
        std::stop_source stop;
        if (c.stopped_before) stop.request_stop();
        auto waiter = std::async(std::launch::async, [&] { return mutex.lock(stop.get_token()); });
        std::this_thread::sleep_for(10ms);  // mostly lets the waiter block first
        if (c.then == Then::stop) stop.request_stop();
        if (c.then == Then::release) first.reset();
        auto taken = waiter.get();
        EXPECT_EQ(taken.has_value(), c.taken);
        // Held now, by the waiter or by the first holder, and no one else.
        std::stop_source done;
        done.request_stop();
        EXPECT_FALSE(mutex.lock(done.get_token()));
        // Dropping the hold frees the lock for the next one.
        taken.reset();
        first.reset();
        EXPECT_TRUE(mutex.lock(done.get_token()));
    }
}

TEST(MainThread, CallRunsOnLoopThreadAndRefusesFromMain) {
    core::main_thread::bind_current();
    core::glib::MainLoop owned_loop(g_main_loop_new(nullptr, FALSE));
    GMainLoop* loop = owned_loop.get();
    std::atomic<bool> on_main{false};
    std::optional<int> result;
    std::thread worker([&] {
        std::stop_source never;
        result = core::main_thread::call<int>(
            [&] {
                on_main = core::main_thread::is_current();
                return 42;
            },
            never.get_token());
        core::main_thread::post([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(on_main);
    std::stop_source never;
    EXPECT_EQ(core::main_thread::call<int>([] { return 1; }, never.get_token()), std::nullopt);
}

TEST(MainThread, CallIsCancellableWhileLoopIsBusy) {
    core::main_thread::bind_current();
    // No loop runs: the posted work never gets its turn, and the waiter must
    // still end when cancelled.
    std::stop_source stop;
    std::optional<int> result = 0;
    std::thread worker(
        [&] { result = core::main_thread::call<int>([] { return 1; }, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    worker.join();
    EXPECT_EQ(result, std::nullopt);
    // Drain the stale posted work so later tests start clean.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(ChildProcess, TheChildGetsOnlyItsThreeStreams) {
    // A socket pair made the way libcurl makes its own: without close-on-exec.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string probe = "for fd in 1 " + std::to_string(pair[0]) + " " +
                              std::to_string(pair[1]) +
                              "; do if [ -e /proc/self/fd/$fd ]; then echo open; "
                              "else echo closed; fi; done";
    auto child =
        core::Child::spawn("/bin/sh", {"-c", probe}, {.pipe_stdin = true, .pipe_stdout = true});
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(child);
    auto done = core::exchange(*child, {}, {});
    ASSERT_TRUE(done);
    EXPECT_TRUE(WIFEXITED(done->status) && WEXITSTATUS(done->status) == 0);
    EXPECT_EQ(std::string(done->output.begin(), done->output.end()), "open\nclosed\nclosed\n");
}
