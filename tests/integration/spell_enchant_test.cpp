// Spelling with the real dictionaries (enchant, hunspell ko and en_US), the
// personal word lists in a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "spell/spell.hpp"
#include "support/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace {

// The constructor body runs after `home` has made its folder, so both variables can point into it.
// They are set for the whole process, replacing earlier values, and so must be in place before the
// dictionaries look for personal word lists.
struct PrivateHome {
    testing_support::TempDir home;
    PrivateHome() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    }
};

struct RealSpelling : ::testing::Test {
    // One home serves the whole suite, so a word learned in one test stays learned in the tests
    // that follow it.
    static inline PrivateHome* home = nullptr;
    static void SetUpTestSuite() { home = new PrivateHome; }
    static void TearDownTestSuite() { delete home; }

    // The pool and the registry stand before the dispatcher because its initializer takes both,
    // and members are built in the order of declaration.
    core::TaskPool tasks{{.name = "task"}};
    ipc::Registry registry;
    ipc::Dispatcher dispatcher{registry, tasks};
    RealSpelling() {
        spell::register_commands(registry,
                                 std::make_shared<spell::SpellThread>(spell::enchant_dictionaries));
    }
    ipc::Answer call(const std::string& name, core::Json args) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
};

TEST_F(RealSpelling, KoreanThenEnglish) {
    // Each text gets its own list of [start, length] pairs, and a text without mistakes, or an
    // empty one, gets an empty list. Positions count UTF-16 units: the Korean word takes 0 to 4,
    // so "helo" starts at 6, while the emoji counts as two units and a space follows, so "recieve"
    // starts at 3.
    auto got = call(
        "check_spelling",
        {{"texts", {"안녕하세용 helo world", "", "학교에 갑니다.", "😀 recieve", "hello there"}}});
    ASSERT_FALSE(got.is_error()) << got.json;
    EXPECT_EQ(got.json, core::Json::parse("[[[0,5],[6,4]],[],[],[[3,7]],[]]"));
}

TEST_F(RealSpelling, GuessesAndLearnedWords) {
    auto guesses = call("spelling_guesses", {{"word", "helo"}});
    ASSERT_FALSE(guesses.is_error());
    EXPECT_NE(std::find(guesses.json.begin(), guesses.json.end(), "hello"), guesses.json.end())
        << guesses.json;
    auto korean = call("spelling_guesses", {{"word", "안녕하세용"}});
    EXPECT_NE(std::find(korean.json.begin(), korean.json.end(), "안녕하세요"), korean.json.end())
        << korean.json;

    EXPECT_EQ(call("check_spelling", {{"texts", {"zorbleflux"}}}).json,
              core::Json::parse("[[[0,10]]]"));
    // Learning answers null, and learning the same word again is no error. The check afterwards
    // finds nothing where it found [0,10] before.
    EXPECT_EQ(call("learn_word", {{"word", "zorbleflux"}}).json, nullptr);
    EXPECT_EQ(call("learn_word", {{"word", "zorbleflux"}}).json, nullptr);
    EXPECT_EQ(call("check_spelling", {{"texts", {"zorbleflux"}}}).json, core::Json::parse("[[]]"));
    // A plain string in place of the list of texts, and a missing word, must come back as error
    // answers.
    EXPECT_TRUE(call("check_spelling", {{"texts", "text"}}).is_error());
    EXPECT_TRUE(call("learn_word", core::Json::object()).is_error());
}

}  // namespace
