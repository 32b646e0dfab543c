// Word ranges, the Korean-then-English rule and the turns of check_spelling,
// over dictionaries of known words.
#include "spell/spell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using spell::Range;

std::unique_ptr<spell::Dictionaries> words() {
    // "ㅋㅋㅋ" is English here only to show the English pass never sees it.
    return std::make_unique<spell::WordList>(
        std::vector<std::string>{"나는", "간다", "안녕"},
        std::vector<std::string>{"hello", "world", "don't", "ㅋㅋㅋ", "hell"});
}

TEST(Spelling, RangesInUtf16UnitsOfTheWholeText) {
    auto d = words();
    // A range is {start, length}, counted from the start of the text. An emoji takes two units, so
    // in "😀 helo" the space sits at 2 and the word at 3, and in "hello😀helo" the second word
    // starts at 5 + 2 = 7. The NUL case passes its length of 10, since a plain literal would end
    // at the NUL.
    struct Case {
        std::string text;
        std::vector<Range> ranges;
    } cases[] = {
        {"나는 학교에 간다", {{3, 3}}},
        {"안녕 helo world", {{3, 4}}},
        {"hello, world. don't don’t", {}},
        {"ㅋㅋㅋ", {{0, 3}}},
        {"😀 helo", {{3, 4}}},
        {"hello😀helo", {{7, 4}}},
        {"2024 12.5 -- !!", {}},
        {"", {}},
        {"wurld 안녕하세용", {{0, 5}, {6, 5}}},
        {std::string("hello\0helo", 10), {{6, 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(spell::check(*d, c.text), c.ranges) << c.text;
}

TEST(Spelling, GuessesAndLearningFollowTheWordsLanguage) {
    auto d = words();
    // The order expected is that of the list in words(), not the shortest match first.
    EXPECT_EQ(spell::guesses(*d, "hel"), (std::vector<std::string>{"hello", "hell"}));
    EXPECT_EQ(spell::guesses(*d, "나"), (std::vector<std::string>{"나는"}));
    EXPECT_TRUE(spell::guesses(*d, "zzz").empty());
    // No language is passed to learn. The two accepts calls below show that the word's own script
    // picked the Korean list and left the English one alone.
    spell::learn(*d, "학교에");
    spell::learn(*d, "helo");
    EXPECT_TRUE(spell::check(*d, "학교에 helo").empty());
    EXPECT_TRUE(d->accepts("학교에", spell::Language::korean));
    EXPECT_FALSE(d->accepts("학교에", spell::Language::english));
}

// Every check takes a while, so one call needs many turns.
class Slow final : public spell::Dictionaries {
  public:
    bool accepts(std::string_view word, spell::Language) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // Refuses "bad" in either language, so expected ranges depend on the text alone.
        return word != "bad";
    }
    std::vector<std::string> guesses(std::string_view, spell::Language) override { return {}; }
    void learn(std::string_view, spell::Language) override {}
};

TEST(CheckSpelling, ManyTurnsKeepTextOrder) {
    spell::SpellThread thread([] { return std::make_unique<Slow>(); });
    std::vector<std::string> texts;
    std::vector<std::vector<Range>> expected;
    for (int i = 0; i < 24; ++i) {
        // Repeats three kinds of text: one with its range at 5, after "good ", one empty and one
        // with its range at 0. A result that lands at a neighbour's index therefore shows up as a
        // mismatch.
        texts.push_back(i % 3 == 0 ? "good bad" : i % 3 == 1 ? "" : "bad");
        expected.push_back(i % 3 == 0   ? std::vector<Range>{{5, 3}}
                           : i % 3 == 1 ? std::vector<Range>{}
                                        : std::vector<Range>{{0, 3}});
    }
    auto got = spell::check_texts(thread, texts, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    EXPECT_GT(thread.jobs_run(), 2u);
}

TEST(CheckSpelling, NoTextsRunNothingAndCallsTakeTurns) {
    spell::SpellThread thread([] { return std::make_unique<Slow>(); });
    auto none = spell::check_texts(thread, {}, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Has to come before the calls below, which add jobs to the same counter.
    EXPECT_EQ(thread.jobs_run(), 0u);

    // Two calls side by side: the second finishes long before the first,
    // which it could not if the first held the thread for all its texts.
    std::vector<std::string> many(200, "bad");
    // Written by the thread of the first call and read by this one, hence atomic.
    std::atomic<bool> long_done{false};
    std::jthread first([&] {
        auto r = spell::check_texts(thread, many, {});
        EXPECT_TRUE(r && r->size() == 200);
        long_done = true;
    });
    // Gives the first call time to start. Its 200 words at 3 ms each take about 600 ms, so it
    // should still be running when the short call returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto short_call = spell::check_texts(thread, {"bad"}, {});
    ASSERT_TRUE(short_call);
    EXPECT_FALSE(long_done.load());
}

TEST(CheckSpelling, AJobThatFailsAnswersTheCheckersText) {
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    spell::SpellThread thread([]() -> std::unique_ptr<spell::Dictionaries> {
        throw std::runtime_error("no dictionaries");
    });
    auto got = spell::check_texts(thread, {"x"}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, spell::kNoResultText);
}

}  // namespace
