// The stand-in page's panel of native document stores: with a recent list,
// two history snapshots and a template on disk, the real window program
// shows them, newest snapshot first.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "window/program.hpp"

namespace {

using core::Json;
using testing_support::TempDir;
using testing_support::write_file;
using window_testing::Program;
using window_testing::Session;
namespace fs = std::filesystem;

}  // namespace

// The stores are plain files in the session's data directory, written before the program starts;
// what the panel made of them is read back from the page's DOM.
TEST(DocumentsPanel, ListsRecentDocumentsHistoryAndTemplates) {
    TempDir home;
    Session session(home.path());
    const fs::path data = session.data_dir();
    fs::create_directories(data / "history");
    fs::create_directories(data / "templates" / "업무");
    write_file(data / "recent-documents.json", "[\"brindle-cloud://a-1/b-2/계획.hwpx\"]");
    // "aa" sorts before "bb" by name but is older by createdAt (1 against 2), so listing by file
    // name would fail the order check below.
    write_file(data / "history" / "aa.json",
               "{\"id\":\"aa\",\"label\":\"처음\",\"createdAt\":1,\"sourceFileName\":\"a.hwp\","
               "\"byteLength\":0}");
    write_file(data / "history" / "bb.json",
               "{\"id\":\"bb\",\"label\":\"나중\",\"createdAt\":2,\"sourceFileName\":\"a.hwp\","
               "\"byteLength\":0}");
    write_file(data / "templates" / "업무" / "주간 보고.hwpx", "PK");

    Program program(session, {});
    ASSERT_TRUE(program.page_ready()) << program.log();
    // Declared outside the lambda so the last reading survives for the failure message and the
    // checks.
    Json lists;
    EXPECT_TRUE(window_testing::eventually([&] {
        auto value = program.eval(
            "const texts = (id) => [...document.querySelectorAll(`#${id} li`)].map(li => "
            "li.textContent);"
            "return {recent: texts('recent'), history: texts('history'), templates: "
            "texts('templates')};");
        // No value from the page counts as not ready yet: ask again until the timeout.
        if (!value) return false;
        lists = *value;
        return lists["templates"].size() == 1;
    })) << lists
        << "\n"
        << program.log();
    EXPECT_EQ(lists["recent"], Json::array({"brindle-cloud://a-1/b-2/계획.hwpx"}));
    // Fatal on a mismatch, because the next lines index entries 0 and 1.
    ASSERT_EQ(lists["history"].size(), 2u);
    // Only the prefix is compared; whatever follows the last separator is left open.
    EXPECT_TRUE(lists["history"][0].get<std::string>().starts_with("나중 · a.hwp · ")) << lists;
    EXPECT_TRUE(lists["history"][1].get<std::string>().starts_with("처음 · a.hwp · ")) << lists;
    // Folder, then file name without its extension: 업무/주간 보고.hwpx becomes "업무 / 주간 보고".
    EXPECT_EQ(lists["templates"], Json::array({"업무 / 주간 보고"}));
}
