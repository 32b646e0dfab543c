/*
 * Pins the file and name policies, along with the path rules used with them. The policy is checked
 * twice: as the parsed record with its derived extension lists, and as the embedded JSON text
 * whose keys are listed one by one. The remaining tests are tables that pair an input with its
 * expected answer, for extensions, device names, path equality and folder names made from account
 * ids. Changing a policy value or adding a key means changing the expectations here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/path_parts.hpp"
#include "file_io/policy.hpp"
#include "file_io/segment.hpp"
#include "name_policy/name_policy.hpp"

using file_io::ATTACHMENT_EXTENSIONS;
using file_io::FILE_POLICY;
using file_io::has_extension;
using file_io::OPEN_EXTENSIONS;

TEST(FilePolicy, ParsedRecordAndDerivedLists) {
    EXPECT_EQ(FILE_POLICY->cloud_name_limit, 255u);
    // 52428800 is 50 * 1024 * 1024, so both size limits are 50 MiB.
    EXPECT_EQ(FILE_POLICY->cloud_file_bytes, 52428800u);
    EXPECT_EQ(FILE_POLICY->attachment_file_bytes, 52428800u);
    EXPECT_EQ(FILE_POLICY->windows_device_names.size(), 30u);
    EXPECT_EQ(FILE_POLICY->attachment_kinds.size(), 32u);

    // Order counts in both list comparisons. This one ends in "txt", which can be opened although
    // it is not among the document extensions, as the HasExtension table shows.
    const file_io::ExtensionList open{"hwp", "hwpx", "hml", "hwt", "hwtx", "owpml", "txt"};
    EXPECT_EQ(OPEN_EXTENSIONS.get(), open);
    // Sorted by name, with 32 entries, as many as there are attachment kinds above.
    const file_io::ExtensionList attach{
        "avif", "bmp",  "csv", "docx", "gif",   "heic", "heif", "hml", "htm",  "html", "hwp",
        "hwpx", "jpeg", "jpg", "json", "jsonl", "log",  "md",   "odp", "ods",  "odt",  "pdf",
        "png",  "pptx", "tsv", "txt",  "webp",  "xlsm", "xlsx", "xml", "yaml", "yml"};
    EXPECT_EQ(ATTACHMENT_EXTENSIONS.get(), attach);
}

TEST(FilePolicy, EmbeddedTextIsTheDocumentThePageCarries) {
    // The page holds a copy; every key must be there, including the three
    // only the page reads, and no string may need unescaping.
    auto doc = core::parse_json_strict(file_io::kFilePolicyText);
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they have in the text, so moving one fails just as adding
    // or dropping one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"documentExtensions", "attachmentKinds",
                                              "cloudNameLimit", "cloudFileCount", "cloudFileBytes",
                                              "attachmentFileBytes", "windowsDeviceNames",
                                              "sharePasswordMin", "sharePasswordLimit"}));
    EXPECT_EQ((*doc)["cloudFileCount"], 10000);
    EXPECT_EQ((*doc)["sharePasswordMin"], 6);
    EXPECT_EQ((*doc)["sharePasswordLimit"], 128);
    // A kind may point at another extension: "xlsm" is treated as "xlsx".
    EXPECT_EQ((*doc)["attachmentKinds"]["xlsm"], "xlsx");
    EXPECT_EQ(file_io::kFilePolicyText.find('\\'), std::string_view::npos);
}

TEST(FilePolicy, HasExtension) {
    const std::span<const std::string_view> documents(FILE_POLICY->document_extensions);
    struct Case {
        const char* path;
        std::span<const std::string_view> list;
        bool expected;
    };
    const std::span<const std::string_view> open(OPEN_EXTENSIONS.get());
    const std::span<const std::string_view> attach(ATTACHMENT_EXTENSIONS.get());
    // Only the last extension counts, in any case, so "a.tar.HWPX" passes. A name such as ".hwp"
    // is all stem and has no extension, and a slash at the end is ignored. The byte 0xff is not
    // valid UTF-8 and must simply fail to match.
    const Case cases[] = {
        {"/d/a.HWP", open, true},    {"/d/a.txt", open, true},     {"/d/a.txt", documents, false},
        {"/d/.hwp", open, false},    {"/d/a.", open, false},       {"/d/a.tar.HWPX", open, true},
        {"/d/..", open, false},      {"/d/a.Jpeg", attach, true},  {"/d/a.heic", attach, true},
        {"/d/a.avif", attach, true}, {"/d/a.webp", attach, true},  {"/d/a.tif", attach, false},
        {"/d/a.hwp/", open, true},   {"/d/a.h\xffp", open, false}, {"a.hwp", open, true},
        {"/d/hwp", open, false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_extension(c.path, c.list), c.expected) << c.path;
    EXPECT_TRUE(has_extension("/d/x.PNG", {"png", "jpg"}));
    EXPECT_FALSE(has_extension("/d/x.PNG", {"PNG"}));  // entries must be lower case
}

TEST(FilePolicy, WindowsDeviceNames) {
    // What counts is the part before the first dot, without the spaces at its end: "CON .hwp" is a
    // device name, while " CON" keeps its leading space and is not. A tab is not trimmed. The
    // superscripts ¹, ² and ³ count as port digits, but one more character after them, as in
    // "COM¹x", makes an ordinary name.
    const std::pair<const char*, bool> cases[] = {
        {"con", true},        {"Con.txt", true},     {"CON .hwp", true}, {"nul.tar.gz", true},
        {"COM¹", true},       {"com².hwp", true},    {"lpt³", true},     {" CON", false},
        {"CONX", false},      {"COM10", false},      {"LPT", false},     {"", false},
        {"CON\t.hwp", false}, {"COM\u00b9x", false},
    };
    for (auto [name, expected] : cases)
        EXPECT_EQ(file_io::windows_device_name(name), expected) << name;
}

TEST(NamePolicy, Values) {
    EXPECT_EQ(name_policy::NAMES->connection_max, 40u);
    EXPECT_EQ(name_policy::NAMES->template_max, 40u);
    EXPECT_EQ(name_policy::NAMES->mcp_max, 32u);
    EXPECT_EQ(name_policy::NAMES->mcp_punctuation, "-_");
    EXPECT_EQ(name_policy::NAMES->mcp_delimiter, "__");
}

TEST(PathParts, EqualityFollowsComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Equality works on the text alone. Resolving ".." would need the disk, because the folder
    // before it may be a symbolic link, so it stays a component of its own. A dot is dropped
    // except at the very start, hence "a/." equals "a" but "./a" does not.
    const Case cases[] = {
        {"/d/a.hwp", "/d//a.hwp", true},
        {"/d/a.hwp", "/d/./a.hwp", true},
        {"/d/a.hwp", "/d/a.hwp/", true},
        {"/d/a.hwp", "/D/a.hwp", false},
        {"/d/a.hwp", "/d/x/../a.hwp", false},
        {"./a", "a", false},
        {"./a", ".//a/", true},
        {"//a", "/a", true},
        {"/", "//", true},
        {"a/.", "a", true},
    };
    for (const Case& c : cases) EXPECT_EQ(core::same_path(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(PathParts, NamesStemsAndBackupNames) {
    EXPECT_EQ(core::file_name("/d/a.hwp/."), "a.hwp");
    EXPECT_EQ(core::file_name("/d/.."), std::nullopt);
    EXPECT_EQ(core::file_name("/"), std::nullopt);
    EXPECT_EQ(core::file_stem("/d/.hwp"), ".hwp");
    // A dot at the end gives an empty extension, which is not the same as having none.
    EXPECT_EQ(core::extension("/d/a."), "");
    // A bare name has an empty parent, while the root has no parent at all; callers must tell the
    // two apart.
    EXPECT_EQ(core::parent_path("a.hwp"), std::filesystem::path(""));
    EXPECT_EQ(core::parent_path("/d//sub/a.hwp"), std::filesystem::path("/d/sub"));
    EXPECT_EQ(core::parent_path("/"), std::nullopt);
    EXPECT_EQ(core::with_extension("/d/report.hwpx", "bak"),
              std::filesystem::path("/d/report.bak"));
    EXPECT_EQ(core::with_extension("/d/a", "bak"), std::filesystem::path("/d/a.bak"));
    // Only the last extension is replaced, so ".tar" survives.
    EXPECT_EQ(core::with_extension("/d/a.tar.gz", "bak"), std::filesystem::path("/d/a.tar.bak"));
}

TEST(SafeSegment, AccountIdsAsFolderNames) {
    // The names are std::string and not char pointers, so that the one holding a zero byte arrives
    // with all three of its bytes. Exactly 128 letters pass and 129 fail. Only "." and ".." are
    // special folder names, so "..." is allowed. U+0085 is the two bytes C2 85 in UTF-8, which a
    // check for bytes below 0x20 would not notice.
    const std::pair<std::string, bool> cases[] = {
        {"acct-1234_ABCD", true},
        {"한글계정", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\u0085b", false},  // C1 control NEL
        {"a\u00a0b", true},   // no-break space is not a control
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(file_io::is_safe_segment(name), safe) << name;
}
