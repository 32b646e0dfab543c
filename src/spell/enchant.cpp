// The dictionaries through enchant-2 (hunspell "ko" and "en_US").
#include <enchant.h>

#include "core/log.hpp"
#include "spell/spell.hpp"

namespace spell {
namespace {

// Log tag for the missing-dictionary warning below.
constexpr std::string_view kLog = "spell";

class EnchantDictionaries final : public Dictionaries {
  public:
    EnchantDictionaries() : broker_(enchant_broker_init()) {}
    ~EnchantDictionaries() override {
        // Each dictionary goes back to the broker that handed it out before the broker itself is
        // freed. A slot that was not asked for, or whose request failed, is null and is skipped.
        for (auto& slot : dicts_)
            if (slot.dict) enchant_broker_free_dict(broker_, slot.dict);
        if (broker_) enchant_broker_free(broker_);
    }

    bool accepts(std::string_view word, Language language) override {
        EnchantDict* d = dict(language);
        if (!d || word.empty()) return true;
        // 0: correct; above 0: misspelled; below 0: the checker failed,
        // which must not mark the user's text.
        return enchant_dict_check(d, word.data(), static_cast<ssize_t>(word.size())) <= 0;
    }

    std::vector<std::string> guesses(std::string_view word, Language language) override {
        std::vector<std::string> out;
        EnchantDict* d = dict(language);
        if (!d || word.empty()) return out;
        size_t count = 0;
        char** list =
            enchant_dict_suggest(d, word.data(), static_cast<ssize_t>(word.size()), &count);
        for (size_t i = 0; list && i < count; ++i) out.emplace_back(list[i]);
        // The strings were copied into out above; the list itself came from enchant and has to be
        // released through the same dictionary.
        if (list) enchant_dict_free_string_list(d, list);
        return out;
    }

    void learn(std::string_view word, Language language) override {
        EnchantDict* d = dict(language);
        if (!d || word.empty()) return;
        // A word the dictionary already accepts is left alone, so teaching it twice adds it once.
        // A failed check (below 0) still goes on to the add.
        if (enchant_dict_check(d, word.data(), static_cast<ssize_t>(word.size())) == 0) return;
        enchant_dict_add(d, word.data(), static_cast<ssize_t>(word.size()));
    }

  private:
    struct Slot {
        EnchantDict* dict = nullptr;
        bool tried = false;
    };

    EnchantDict* dict(Language language) {
        // Relies on the enum order: korean is slot 0, english slot 1.
        Slot& slot = dicts_[static_cast<int>(language)];
        if (slot.tried) return slot.dict;
        // Set before the request, so a missing dictionary is looked up and warned about once and
        // later calls return null at once. No lock guards the slots, as they are used on one
        // thread.
        slot.tried = true;
        const char* tag = language == Language::korean ? "ko" : "en_US";
        if (broker_) slot.dict = enchant_broker_request_dict(broker_, tag);
        if (!slot.dict)
            core::log::warn(kLog, std::string("no spelling dictionary for ") + tag +
                                      "; its words are not checked");
        return slot.dict;
    }

    EnchantBroker* broker_;
    Slot dicts_[2];
};

}  // namespace

std::unique_ptr<Dictionaries> enchant_dictionaries() {
    return std::make_unique<EnchantDictionaries>();
}

}  // namespace spell
