// The embedded web assets: what the build step packs, how a request finds
// its entry, and the policy header a page is served with. The fixture folder
// tests/fixtures/web_assets is packed at build time like dist/.
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/temp_dir.hpp"

namespace test_assets {
// The packed form of the fixture folder. The tests compare it with the folder on disk, so a
// changed fixture has to be packed again before they agree.
const assets::Set& fixture();
}

namespace {

namespace fs = std::filesystem;

// `SORREL_SOURCE_DIR` must be set when the tests run: `getenv` returns null otherwise, and a path
// cannot be built from null.
fs::path fixture_dir() {
    return fs::path(std::getenv("SORREL_SOURCE_DIR")) / "tests/fixtures/web_assets";
}

// A hash source as a content security policy spells it: the Base64 digest in single quotes behind
// `sha256-`. It covers the exact bytes, so a single added space gives a different value.
std::string csp_hash(std::string_view text) {
    return "'sha256-" + core::base64_encode(core::sha256(core::as_bytes(text))) + "'";
}

config::Context context() {
    auto c = run::inner();
    EXPECT_TRUE(c.has_value());
    return *c;
}

TEST(Assets, EveryFileOfTheFolderIsAnEntryThatDecompressesToItsBytes) {
    const assets::Set& set = test_assets::fixture();
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(fixture_dir())) {
        if (!item.is_regular_file()) continue;
        ++files;
        // A key is the path relative to the folder, with forward slashes and a leading one.
        std::string key = "/" + fs::relative(item.path(), fixture_dir()).generic_string();
        const assets::Entry* entry = assets::find(set, key);
        ASSERT_NE(entry, nullptr) << key;
        auto bytes = assets::decompress(*entry);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(core::as_text(*bytes), testing_support::read_file(item.path())) << key;
    }
    // The loop finds files that have no entry; the equal count also rules out entries that have no
    // file.
    EXPECT_EQ(set.entries.size(), files);
    // Stored compressed, not as they are: the page of repeated text shrinks.
    const assets::Entry* page = assets::find(set, "/index.html");
    EXPECT_LT(page->size, page->raw_size);
}

// A path is looked up as written, then with an ending added, and at last as the root page.
// `/guide` has no entry of its own but `/guide/index.html` does, while `/editor/documents/42`
// misses throughout and gets `/index.html`. A missing leading slash makes no difference.
TEST(Assets, RequestsFindTheirEntryThroughTheFallbacks) {
    const assets::Set& set = test_assets::fixture();
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/app.js", "/app.js"},
        {"app.js", "/app.js"},
        {"/about", "/about.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/index.html"},  // "guide/" + ".html" and "/index.html" miss
        {"/editor/documents/42", "/index.html"},
        {"/fonts/한글.txt", "/fonts/한글.txt"},
        // Keys are case-sensitive: only the last fallback reaches the page.
        {"/INDEX.HTML", "/index.html"},
        {"/App.js", "/index.html"},
    };
    for (const auto& c : cases) {
        const assets::Entry* entry = assets::resolve(set, c.path);
        ASSERT_NE(entry, nullptr) << c.path;
        EXPECT_EQ(entry->key, c.key) << c.path;
    }
    // `find` takes the exact key and has no fallback, unlike `resolve`.
    EXPECT_EQ(assets::find(set, "/INDEX.HTML"), nullptr);
}

// The last fallback is itself an entry, so without `/index.html` an unknown path yields null.
// `/about` is still served, because `/about.html` remains.
TEST(Assets, WithoutAPageNothingServesAnUnknownPath) {
    const assets::Set& full = test_assets::fixture();
    std::vector<assets::Entry> without_page;
    for (const auto& e : full.entries)
        if (e.key != "/index.html") without_page.push_back(e);
    assets::Set set{without_page, {}, {}};
    EXPECT_EQ(assets::resolve(set, "/missing"), nullptr);
    EXPECT_NE(assets::resolve(set, "/about"), nullptr);
}

TEST(Assets, DamagedContentDoesNotDecompress) {
    const assets::Entry& good = *assets::find(test_assets::fixture(), "/index.html");
    // A copy, so that a byte can be changed without touching the packed fixture that other tests
    // use.
    std::vector<std::uint8_t> garbage(good.data, good.data + good.size);
    // XOR with a value other than zero changes the byte whatever it was.
    garbage[garbage.size() / 2] ^= 0x5a;
    // The first two rows damage the compressed bytes. The last two leave them whole and record a
    // size one byte off in either direction, so the decompressed length has to match `raw_size`
    // exactly.
    struct Case {
        const char* what;
        assets::Entry entry;
    } cases[] = {
        {"flipped byte", {good.key, garbage.data(), garbage.size(), good.raw_size}},
        {"cut short", {good.key, good.data, good.size / 2, good.raw_size}},
        {"longer than recorded", {good.key, good.data, good.size, good.raw_size - 1}},
        {"shorter than recorded", {good.key, good.data, good.size, good.raw_size + 1}},
    };
    for (const auto& c : cases) EXPECT_FALSE(assets::decompress(c.entry)) << c.what;
}

TEST(Assets, PagesGetThePolicyWithTheirInlineHashesAndTheGlobalOnes) {
    const assets::Set& set = test_assets::fixture();
    config::Context ctx = context();
    std::string global = csp_hash(testing_support::read_file(
        fs::path(std::getenv("SORREL_SOURCE_DIR")) / "tests/fixtures/global_script.js"));
    // This and the style below must repeat the fixture page's inline code to the byte, or the
    // hashes will not match.
    std::string script = csp_hash("document.title = \"inline\";");
    std::string style = csp_hash("body { background: #204060; }");

    std::string policy = assets::page_policy(ctx, set, "/index.html");
    // The order is part of the check: the configured sources come first, then the global script's
    // hash, then the page's own.
    EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' " + global + " " + script),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' " + style), std::string::npos)
        << policy;
    // Hashes are appended to the configured sources, so each directive still starts with its
    // configured text.
    for (const auto& [directive, sources] : ctx.csp)
        EXPECT_NE(policy.find(directive + " " + sources), std::string::npos) << directive;
    // The script behind src= and the one in a comment are not inline scripts.
    EXPECT_EQ(policy.find(csp_hash("not a script: inside a comment")), std::string::npos);

    // A page without inline code gets the global hashes only.
    std::string about = assets::page_policy(ctx, set, "/about.html");
    // The semicolon directly after the global hash shows that no hash of the page follows it.
    EXPECT_NE(about.find("script-src 'self' 'wasm-unsafe-eval' " + global + ";"), std::string::npos)
        << about;
}

// The extension is compared without regard to case, as `.WEBP` shows. An unknown extension or none
// at all gives `application/octet-stream`, and so does `/.hidden`, whose name merely starts with a
// dot.
TEST(Assets, MimeTypesFollowTheExtension) {
    struct Case {
        const char* key;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/assets/app-1a2b3c4d.js", "text/javascript"},
        {"/x.mjs", "text/javascript"},
        {"/engine.wasm", "application/wasm"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/templates/previews/a.WEBP", "image/webp"},
        {"/hanja.json", "application/json"},
        {"/templates/a.hwpx", "application/octet-stream"},
        {"/cmaps/x.bcmap", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::mime_type(c.key), c.type) << c.key;
}

}  // namespace
