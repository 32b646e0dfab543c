/*
 * Splits text into words, has a dictionary judge each one, and reports rejected words as UTF-16
 * ranges. Commands do not touch the dictionaries themselves: they hand closures to SpellThread,
 * whose loop builds the dictionaries at its first job and runs the queue in order, while the
 * caller waits on a one-shot channel. Long checks are cut into turns, each posted as a job of its
 * own, so other callers' jobs get in between. The queue and the job counter are shared under one
 * mutex; the dictionaries need none because they live inside the loop.
 */
#include "spell/spell.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "ipc/dispatcher.hpp"

namespace spell {
namespace {

constexpr std::string_view kLog = "spell";
// Time budget of one turn in check_texts.
constexpr auto kTurn = std::chrono::milliseconds(8);

bool hangul(gunichar c) {
    return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) ||
           (c >= 0x3130 && c <= 0x318F);
}

bool letter(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_UPPERCASE_LETTER:
            return true;
        default:
            return false;
    }
}

bool word_part(gunichar c) {
    if (letter(c)) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_DECIMAL_NUMBER:
            return true;
        default:
            return false;
    }
}

bool apostrophe(gunichar c) {
    return c == '\'' || c == 0x2019;
}

// Code points from U+10000 up are surrogate pairs in UTF-16 and count as two units, which keeps
// ranges aligned with the page's strings.
std::uint32_t utf16_units(gunichar c) {
    return c >= 0x10000 ? 2 : 1;
}

// The text is a view into the caller's string, so a Word must not outlive it. Offset and length
// count UTF-16 units while the view counts bytes: "don’t" has length 5 but 7 bytes.
struct Word {
    std::string_view text;
    std::uint32_t offset = 0;  // UTF-16 units
    std::uint32_t length = 0;
    bool has_letter = false;
};

// The words of `text` in order; none in text that is not UTF-8 (the page
// sends JSON strings, which always are).
std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> out;
    if (!core::is_valid_utf8(text)) return out;
    const char* p = text.data();
    const char* stop = text.data() + text.size();
    // Position of p in UTF-16 units, advanced for each character whether or not it belongs to a
    // word. In "안녕 don’t" the second word starts at unit 3, though at byte 7.
    std::uint32_t units = 0;
    std::optional<Word> word;
    const char* word_start = nullptr;
    // Ends the open word just before `at`; harmless when none is open. Runs without a letter, such
    // as "42", are dropped here, while "3rd" is kept.
    auto close = [&](const char* at) {
        if (word && word->has_letter) {
            word->text = std::string_view(word_start, static_cast<std::size_t>(at - word_start));
            out.push_back(*word);
        }
        word.reset();
    };
    while (p < stop) {
        gunichar c = g_utf8_get_char(p);
        const char* next = g_utf8_next_char(p);
        bool inner_apostrophe = false;
        // An apostrophe joins a word only between word characters: "don't" stays whole, "dogs'"
        // ends at the s and "'tis" starts at the t. The test against stop keeps the lookahead
        // inside the text.
        if (word && apostrophe(c) && next < stop)
            inner_apostrophe = word_part(g_utf8_get_char(next));
        if (word_part(c) || inner_apostrophe) {
            if (!word) {
                word = Word{{}, units, 0, false};
                word_start = p;
            }
            word->length += utf16_units(c);
            word->has_letter = word->has_letter || letter(c);
        } else {
            close(p);
        }
        units += utf16_units(c);
        p = next;
    }
    // Text that ends inside a word has no separator to close it.
    close(p);
    return out;
}

}  // namespace

bool holds_hangul(std::string_view word) {
    const char* p = word.data();
    const char* end = p + word.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // GLib's codes for an invalid and an incomplete sequence. The word may come straight from
        // a command, so it is decoded with validation; bad bytes end the search with false unless
        // Hangul was found before them.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
        if (hangul(c)) return true;
        p = g_utf8_next_char(p);
    }
    return false;
}

std::vector<Range> check(Dictionaries& dictionaries, std::string_view text) {
    std::vector<Range> ranges;
    for (const Word& word : words_of(text)) {
        // One Hangul character sends the whole word to Korean alone, so a mixed word such as
        // "API를" gets no English pass.
        if (holds_hangul(word.text)) {
            if (!dictionaries.accepts(word.text, Language::korean))
                ranges.push_back({word.offset, word.length});
            continue;
        }
        // The Korean dictionary accepts any plain Latin word, so a word
        // without Hangul counts as rejected there and English decides. The
        // dictionary knows "don't" but not the typographic "don’t".
        std::string english;
        english.reserve(word.text.size());
        for (std::size_t at = 0; at < word.text.size();) {
            // U+2019 is three bytes in UTF-8. Only the copy given to the dictionary changes; the
            // reported range still comes from the original word.
            if (word.text.substr(at, 3) == "\u2019") {
                english += '\'';
                at += 3;
            } else {
                english += word.text[at++];
            }
        }
        if (!dictionaries.accepts(english, Language::english))
            ranges.push_back({word.offset, word.length});
    }
    return ranges;
}

std::vector<std::string> guesses(Dictionaries& dictionaries, std::string_view word) {
    return dictionaries.guesses(word, holds_hangul(word) ? Language::korean : Language::english);
}

void learn(Dictionaries& dictionaries, std::string_view word) {
    // Picks the language by the same Hangul test as check, so the word lands in the dictionary
    // that check will ask.
    dictionaries.learn(word, holds_hangul(word) ? Language::korean : Language::english);
}

WordList::WordList(std::vector<std::string> korean, std::vector<std::string> english)
    : words_{std::move(korean), std::move(english)} {}

bool WordList::accepts(std::string_view word, Language language) {
    const auto& list = words_[static_cast<int>(language)];
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::vector<std::string> WordList::guesses(std::string_view word, Language language) {
    std::vector<std::string> out;
    for (const auto& known : words_[static_cast<int>(language)])
        if (!known.empty() && !word.empty() && known.front() == word.front()) out.push_back(known);
    return out;
}

void WordList::learn(std::string_view word, Language language) {
    if (!accepts(word, language)) words_[static_cast<int>(language)].emplace_back(word);
}

SpellThread::SpellThread(std::function<std::unique_ptr<Dictionaries>()> make)
    : make_(std::move(make)), thread_([this](std::stop_token stop) { loop(stop); }) {}

SpellThread::~SpellThread() {
    // The join happens when thread_ is destroyed, which comes first among the members, so the loop
    // can still use the queue and mutex until it returns.
    thread_.request_stop();
    wake_.notify_all();
}

// The counter rises after a job has sent its answer, so a caller that just got its result may not
// see that job counted yet.
std::uint64_t SpellThread::jobs_run() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void SpellThread::post(std::function<void(Dictionaries&)> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SpellThread::loop(std::stop_token stop) {
    // Local to the loop, so the dictionaries are created, used and destroyed on this thread.
    std::unique_ptr<Dictionaries> dictionaries;
    for (;;) {
        std::function<void(Dictionaries&)> job;
        {
            std::unique_lock lock(mutex_);
            // After a stop request the wait still returns true while jobs are queued, so the loop
            // works the queue off and leaves once it is empty.
            if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            // If make_ throws, the pointer stays null and the next job tries again.
            if (!dictionaries) dictionaries = make_();
            job(*dictionaries);
        } catch (const std::exception& e) {
            // The job's channel closes unanswered: its caller gets the
            // checker's failure text.
            core::log::error(kLog, std::string("a spelling job failed: ") + e.what());
        }
        std::lock_guard lock(mutex_);
        // Failed jobs count as well.
        ++done_;
    }
    // Jobs left unrun close their channels as they go.
    std::lock_guard lock(mutex_);
    jobs_.clear();
}

core::Result<std::vector<std::vector<Range>>> check_texts(SpellThread& thread,
                                                          std::vector<std::string> texts,
                                                          std::stop_token stop) {
    std::vector<std::vector<Range>> results;
    if (texts.empty()) return results;
    results.reserve(texts.size());
    // Shared read-only by every turn, never copied per turn.
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(texts));
    // Each turn resumes at the first text without a result: if a turn finishes 3 of 5 texts, the
    // next begins at index 3. An error or stop discards the partial results. The job holds its own
    // reference to the texts, because it may still run after this caller has given up waiting.
    while (results.size() < shared->size()) {
        const std::size_t from = results.size();
        auto turn = thread.run<std::vector<std::vector<Range>>>(
            [shared, from](Dictionaries& dictionaries) {
                std::vector<std::vector<Range>> done;
                const auto began = std::chrono::steady_clock::now();
                for (std::size_t i = from; i < shared->size(); ++i) {
                    // The clock is read between texts, never inside one. With texts of 5 ms each,
                    // the second starts at 5 ms and the third is refused at 10 ms, so the turn
                    // returns two.
                    if (std::chrono::steady_clock::now() - began >= kTurn) break;
                    done.push_back(check(dictionaries, (*shared)[i]));
                }
                return done;
            },
            stop);
        if (!turn) return std::unexpected(std::move(turn.error()));
        for (auto& entry : *turn) results.push_back(std::move(entry));
    }
    return results;
}

void register_commands(ipc::Registry& registry, std::shared_ptr<SpellThread> thread) {
    using ipc::Answer;
    using ipc::Runs;
    // Each handler holds a shared_ptr to the thread, which keeps it alive as long as the handler
    // exists.
    registry.add<std::vector<std::string>>(
        "check_spelling", Runs::task, {"texts"}, [thread](std::vector<std::string> texts) {
            auto ranges = check_texts(*thread, std::move(texts), core::current_stop_token());
            if (!ranges) return Answer::message(ranges.error());
            return Answer::ok(core::Json(*ranges));
        });
    registry.add<std::string>("spelling_guesses", Runs::task, {"word"}, [thread](std::string word) {
        auto found = thread->run<std::vector<std::string>>(
            [word](Dictionaries& d) { return guesses(d, word); }, core::current_stop_token());
        if (!found) return Answer::message(found.error());
        return Answer::ok(core::Json(*found));
    });
    registry.add<std::string>("learn_word", Runs::task, {"word"}, [thread](std::string word) {
        auto learned = thread->run<bool>(
            [word](Dictionaries& d) {
                learn(d, word);
                // The channel has to carry a value for run to tell success from a job that ended
                // without one.
                return true;
            },
            core::current_stop_token());
        if (!learned) return Answer::message(learned.error());
        return Answer::ok();
    });
}

}  // namespace spell
