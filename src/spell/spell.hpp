// Spelling for the page: misspelled ranges of many paragraphs, guesses for a
// word, and words the user teaches. Texts are checked in Korean first; a
// word the Korean pass rejects that holds no Hangul gets an English pass,
// and only what English also rejects is reported.
//
// Ranges are [offset, length] in UTF-16 units of their text, as the page's
// strings count. Words are split here (runs of letters, marks and digits,
// with an apostrophe inside), the dictionaries only judge whole words.
//
// Threads: every dictionary call runs on one spell thread of its own, which
// owns the dictionaries. check_spelling works in turns of about 8 ms there,
// so calls side by side proceed turn by turn and none holds the thread long.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace ipc {
class Registry;
}

namespace spell {

inline constexpr std::string_view kNoResultText = "맞춤법 검사기를 부르지 못했습니다";

enum class Language { korean, english };

// The spell checker's dictionaries. Used on the spell thread only.
class Dictionaries {
  public:
    virtual ~Dictionaries() = default;
    virtual bool accepts(std::string_view word, Language language) = 0;
    virtual std::vector<std::string> guesses(std::string_view word, Language language) = 0;
    // Adds the word to the user's personal word list of that language.
    virtual void learn(std::string_view word, Language language) = 0;
};

// enchant-2 with hunspell "ko" and "en_US". Each dictionary loads on first
// use (the Korean one takes about a second) and stays. A missing dictionary
// accepts everything and guesses nothing.
std::unique_ptr<Dictionaries> enchant_dictionaries();

// Words per language, for tests and benchmarks.
class WordList final : public Dictionaries {
  public:
    WordList(std::vector<std::string> korean, std::vector<std::string> english);
    bool accepts(std::string_view word, Language language) override;
    std::vector<std::string> guesses(std::string_view word, Language language) override;
    void learn(std::string_view word, Language language) override;

  private:
    std::array<std::vector<std::string>, 2> words_;
};

// Hangul syllables, jamo and compatibility jamo.
bool holds_hangul(std::string_view word);

using Range = std::array<std::uint32_t, 2>;

// The misspelled ranges of one text, ascending.
std::vector<Range> check(Dictionaries& dictionaries, std::string_view text);
// Guesses in Korean for a word holding Hangul, else in English.
std::vector<std::string> guesses(Dictionaries& dictionaries, std::string_view word);
void learn(Dictionaries& dictionaries, std::string_view word);

// The thread that owns the dictionaries and runs jobs on them in order.
class SpellThread {
  public:
    // `make` runs on the thread, at its first job.
    explicit SpellThread(std::function<std::unique_ptr<Dictionaries>()> make);
    ~SpellThread();
    SpellThread(const SpellThread&) = delete;
    SpellThread& operator=(const SpellThread&) = delete;

    // Runs `work` there and waits for its value; kNoResultText when the job
    // ended without one (it failed, or the thread is stopping) or `stop`
    // came first.
    template <class T>
    core::Result<T> run(std::function<T(Dictionaries&)> work, std::stop_token stop) {
        core::OneShot<T> slot;
        auto sender = std::make_shared<typename core::OneShot<T>::Sender>(slot.sender());
        post([work = std::move(work), sender = std::move(sender)](Dictionaries& d) {
            sender->send(work(d));
        });
        auto value = slot.wait(stop);
        if (!value) return core::fail(std::string(kNoResultText));
        return std::move(*value);
    }
    // Jobs run so far (each turn is one).
    std::uint64_t jobs_run() const;

  private:
    void post(std::function<void(Dictionaries&)> job);
    void loop(std::stop_token stop);

    std::function<std::unique_ptr<Dictionaries>()> make_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void(Dictionaries&)>> jobs_;
    std::uint64_t done_ = 0;
    std::jthread thread_;
};

// The ranges of every text, one entry per text in order, checked in turns
// that start no new text once 8 ms have passed.
core::Result<std::vector<std::vector<Range>>> check_texts(SpellThread& thread,
                                                          std::vector<std::string> texts,
                                                          std::stop_token stop);

// `check_spelling` {texts}, `spelling_guesses` {word}, `learn_word` {word}.
void register_commands(ipc::Registry& registry, std::shared_ptr<SpellThread> thread);

}  // namespace spell
