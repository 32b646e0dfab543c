// The sign-in nonce, its hash, and how a Google attempt's report becomes its
// outcome.
#include <gtest/gtest.h>

#include <set>

#include "apple_sign_in/apple_sign_in.hpp"
#include "google_sign_in/google_sign_in.hpp"

namespace {

using google_sign_in::Answer;
using google_sign_in::Cancelled;
using google_sign_in::Failed;

// 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character,
// rounded up. The character set checked below leaves out '+', '/' and the '=' padding.
TEST(Nonce, IsFortyThreeUrlSafeCharactersAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string nonce = apple_sign_in::nonce();
        EXPECT_EQ(nonce.size(), 43u);
        EXPECT_EQ(nonce.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << nonce;
        seen.insert(nonce);
    }
    // The set drops repeats, so a single nonce returned twice in the 64 calls would leave it at
    // 63.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Nonce, HashIsLowercaseSha256Hex) {
    EXPECT_EQ(apple_sign_in::hashed("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignInResult, MapsWhatTheAttemptReported) {
    struct Case {
        std::optional<std::string> token;
        long code;
        std::optional<std::string> text;
        Answer expected;
    };
    const std::string no_result(google_sign_in::kNoResultText);
    // The code is weighed before the token. With code 0 a non-empty token is the answer, and an
    // empty one counts as none. -5 is a cancellation whatever else came with it. -4 fails even
    // when a token is present, with the reported text, or with no_result when there is none.
    const Case cases[] = {
        {"tok", 0, std::nullopt, std::string("tok")},
        {"", 0, std::nullopt, Failed{no_result}},
        {std::nullopt, 0, std::nullopt, Failed{no_result}},
        {"tok", -5, "cancelled by user", Cancelled{}},
        {std::nullopt, -5, std::nullopt, Cancelled{}},
        {std::nullopt, -4, "no auth in keychain", Failed{"no auth in keychain"}},
        {"tok", -4, std::nullopt, Failed{no_result}},
        {"tok", -4, "both", Failed{"both"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(google_sign_in::sign_in_result(c.token, c.code, c.text), c.expected)
            << c.token.value_or("(none)") << " " << c.code;
}

}  // namespace
