// The save panel's pop-up rules: preselection, allowed types, the renamed
// name field, and the extension added before the overwrite question.
#include <gtest/gtest.h>

#include "file_io/save_formats.hpp"
#include "platform/save_panel.hpp"

using file_io::SaveFormat;

namespace {
// Two document formats and two picture formats, so both kinds are at hand for the pop-up test.
const std::vector<SaveFormat> kFour{
    {"HWPX", "hwpx"}, {"HWP", "hwp"}, {"PNG", "png"}, {"JPEG", "jpeg"}};
}

// The extension is compared with case, and no match or no remembered extension gives index 0.
// "HWPX" therefore picks the first entry, though "hwpx" is the second.
TEST(SaveFormats, SelectedIndexMatchesExactly) {
    std::vector<SaveFormat> two{{"A", "hwp"}, {"B", "hwpx"}};
    EXPECT_EQ(file_io::selected_format(two, "hwpx"), 1u);
    EXPECT_EQ(file_io::selected_format(two, "HWPX"), 0u);
    EXPECT_EQ(file_io::selected_format(two, "pdf"), 0u);
    EXPECT_EQ(file_io::selected_format(two, std::nullopt), 0u);
    EXPECT_EQ(platform::format_title({"PDF", "pdf"}), "PDF (*.pdf)");
}

TEST(SaveFormats, PopupTypesPutTheChosenFirstAndLeavePicturesOut) {
    EXPECT_EQ(file_io::popup_types(kFour, 0), (std::vector<std::string>{"hwpx", "hwp"}));
    // A picture format appears only when it is the chosen one: png moves to the front here, while
    // jpeg stays out.
    EXPECT_EQ(file_io::popup_types(kFour, 2), (std::vector<std::string>{"png", "hwpx", "hwp"}));
    // Index 9 is past the four formats and gives the same list as index 0.
    EXPECT_EQ(file_io::popup_types(kFour, 9), (std::vector<std::string>{"hwpx", "hwp"}));
}

TEST(SaveFormats, RenamedForType) {
    struct Case {
        const char* name;
        const char* expected;
    };
    std::vector<SaveFormat> formats{{"HWP", "hwp"}, {"HWPX", "hwpx"}};
    // An ending is replaced only if it belongs to one of the formats, ignoring case; otherwise the
    // new one is appended. So "보고서.HWP" loses its ending and "report.old" keeps it.
    for (const auto& c : std::vector<Case>{
             {"보고서.HWP", "보고서.hwpx"},
             {"report.old", "report.old.hwpx"},
             {"report", "report.hwpx"},
             {".hwp", ".hwpx"},
             {"a.b.hwp", "a.b.hwpx"},
             {"", ".hwpx"},
         })
        EXPECT_EQ(platform::renamed_for_type(c.name, formats, "hwpx"), c.expected) << c.name;
    // With no formats to recognise, even ".hwp" counts as part of the name.
    EXPECT_EQ(platform::renamed_for_type("a.hwp", {}, "hwpx"), "a.hwp.hwpx");
}

TEST(SaveFormats, ChosenExtensionIsAddedOnlyWhenMissing) {
    struct Case {
        const char* path;
        const char* extension;
        const char* expected;
    };
    // An ending that already matches, in any case, is left as typed, and another format's ending
    // is kept with the new one after it. "/d/.hwpx" is a bare name without an extension, so it
    // gains one. The extensions "*" and "" add nothing.
    for (const auto& c : std::vector<Case>{
             {"/d/out", "hwpx", "/d/out.hwpx"},
             {"/d/out.hwpx", "hwpx", "/d/out.hwpx"},
             {"/d/out.HWPX", "hwpx", "/d/out.HWPX"},
             {"/d/out.hwp", "hwpx", "/d/out.hwp.hwpx"},
             {"/d/.hwpx", "hwpx", "/d/.hwpx.hwpx"},
             {"/d/out", "*", "/d/out"},
             {"/d/out", "", "/d/out"},
         })
        EXPECT_EQ(platform::with_format_extension(c.path, c.extension).native(), c.expected)
            << c.path << " " << c.extension;
}
