// Export file names: safe names, unique paths in one export folder, document
// names, and the local dates of the export's folders.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_queue/export.hpp"
#include "cloud_queue/names.hpp"
#include "support/temp_dir.hpp"

namespace cq = cloud_queue;
namespace fs = std::filesystem;

namespace {

// Reserved device names gain a leading underscore with or without an extension, and a name of
// which nothing usable is left, such as "...", becomes 문서.
TEST(CloudExportNames, SafeNames) {
    const std::string korean70 = [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "가";
        return s;
    }();
    // Each 가 is three bytes in UTF-8, so byte 180 ends the sixtieth character. A cut at an offset
    // that is no multiple of three would split one.
    const std::string korean60 = korean70.substr(0, 180);
    struct Case {
        std::string name;
        std::string safe;
    } cases[] = {
        {"보고서: 1/2.hwp", "보고서_ 1_2.hwp"},
        {"a*b?c\"d<e>f|g\\h.txt", "a_b_c_d_e_f_g_h.txt"},
        {std::string("tab\there\x7f.hwp"), "tab_here_.hwp"},
        {"CON.hwp", "_CON.hwp"},
        {"con", "_con"},
        {"COM1 .txt", "_COM1.txt"},
        {".hwp", "_.hwp"},
        {"...", "문서"},
        {"name.", "name"},
        {"   ", "문서"},
        {"", "문서"},
        {"notes.abcdefghijk", "notes.abcdefghijk"},
        {"a.b-c", "a.b-c"},
        {korean70 + ".hwp", korean60 + ".hwp"},
        {korean70, korean60},
    };
    for (const Case& c : cases) EXPECT_EQ(cq::safe_name(c.name), c.safe) << c.name;
}

// The calls share `taken`, so the expected numbers depend on their order: A.HWP gets 3 because
// a.hwp and a (2).hwp were handed out before it.
TEST(CloudExportNames, UniquePathsSkipTakenNamesAnyCaseAndExistingEntries) {
    testing_support::TempDir folder;
    std::set<std::string> taken;
    EXPECT_EQ(cq::unique(folder.path(), "a.hwp", taken), folder.path() / "a.hwp");
    EXPECT_EQ(cq::unique(folder.path(), "a.hwp", taken), folder.path() / "a (2).hwp");
    EXPECT_EQ(cq::unique(folder.path(), "A.HWP", taken), folder.path() / "A (3).HWP");
    EXPECT_EQ(cq::unique(folder.path(), "보고서.hwp", taken), folder.path() / "보고서.hwp");

    // Made on disk without entering `taken`, so only a look into the folder can find them.
    std::ofstream(folder.path() / "README") << "x";
    std::ofstream(folder.path() / "b (2).hwp") << "x";
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "c.hwp");
    EXPECT_EQ(cq::unique(folder.path(), "README", taken), folder.path() / "README (2)");
    EXPECT_EQ(cq::unique(folder.path(), "b.hwp", taken), folder.path() / "b.hwp");
    // b.hwp is in `taken` from the call above though no such file was made, and b (2).hwp is on
    // disk, so 3 is the first free number.
    EXPECT_EQ(cq::unique(folder.path(), "b.hwp", taken), folder.path() / "b (3).hwp");
    // A dangling link is taken: writing through it would land elsewhere.
    EXPECT_EQ(cq::unique(folder.path(), "c.hwp", taken), folder.path() / "c (2).hwp");
    // The path returned was "A (3).HWP"; the set holds its lower-case form.
    EXPECT_TRUE(taken.contains("a (3).hwp"));
}

// The last extension decides, in any case, and a name may consist of nothing else.
TEST(CloudExportNames, DocumentNames) {
    for (const char* name : {"x.HWPX", "x.hwp", ".hwp", "a.b.owpml"})
        EXPECT_TRUE(cq::document_name(name)) << name;
    for (const char* name : {"x.txt", "hwp", "x.hwp.png", "x."})
        EXPECT_FALSE(cq::document_name(name)) << name;
}

TEST(CloudExportNames, LocalDatesByFloorDivision) {
    constexpr std::int64_t kDay = 86'400;
    // 2025-01-31 23:30 UTC and 2025-02-01 02:00 UTC.
    const std::int64_t late = 20'119 * kDay + 23 * 3600 + 30 * 60;
    const std::int64_t early = 20'120 * kDay + 2 * 3600;
    // 23:30 plus 540 minutes is 08:30 on the next day, which here also changes the month.
    EXPECT_EQ(cq::version_folder(1, late + 540 * 60), "01 2025-02-01 08-30");
    EXPECT_EQ(cq::version_folder(3, early - 300 * 60), "03 2025-01-31 21-00");
    EXPECT_EQ(cq::version_folder(12, 0), "12 1970-01-01 00-00");
    // Floor division puts -60 in day -1 at second 86,340, which is 23:59; truncation would give
    // day 0 and a negative time.
    EXPECT_EQ(cq::version_folder(2, -60), "02 1969-12-31 23-59");
    EXPECT_EQ(cq::civil_date(951'782'400), "2000-02-29");
    EXPECT_EQ(cq::civil_date(-62'135'596'800), "0001-01-01");
}

}  // namespace
