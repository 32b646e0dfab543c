// The shell's path facility: lexical path arithmetic checked against Node's
// path.posix (the page's path library follows it), and the user's folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/dispatcher.hpp"
#include "shell_facilities/path.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace sf = shell_facilities;
using core::Json;

namespace {

// What Node's path.posix answers for each input, in one run.
Json node_answers(const Json& inputs) {
    // With -e there is no script file, so process.argv[1] is the first argument after the script:
    // the JSON list of cases.
    std::string script =
        "const p = require('path').posix; const cases = JSON.parse(process.argv[1]);"
        "console.log(JSON.stringify(cases.map(c => ({normalize: p.normalize(c.path),"
        " join: p.join(...c.parts), resolve: p.resolve(...c.parts)}))));";
    auto r = testing_support::run_process("/usr/bin/node", {"-e", script, inputs.dump()}, "");
    // Throwing fails the test when node is absent or broken, rather than comparing against
    // nothing.
    if (r.exit_status != 0 || r.lines.empty()) throw std::runtime_error("node failed: " + r.err);
    // JSON.stringify escapes line breaks inside strings, so the whole answer is on the first line.
    return Json::parse(r.lines[0]);
}

}  // namespace

TEST(ShellPath, NormalizeJoinAndResolveAgreeWithNode) {
    // The two halves of a row are independent: the path goes to normalize, the parts to join and
    // resolve. For {"x", "/y", "z/../w"} join gives "x/y/w", while resolve restarts at the
    // absolute part and gives "/y/w".
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {".", {""}},
        {"./", {"a", ""}},
        {"..", {"..", ".."}},
        {"/", {"/"}},
        {"//a//b/", {"/a", "b/"}},
        {"a/./b/../../..", {"a", "..", "..", "b"}},
        {"/../x", {"/..", "x"}},
        {"a/b/../c/./d/", {"a/b", "../c", "./d/"}},
        {"../../a/..", {"../", "../a", ".."}},
        {"/a/b/c/../../..", {"x", "/y", "z/../w"}},
        {"문서/./보고서.hwp", {"문서", "보고서.hwp"}},
        {"a//", {"", "", "a"}},
    };
    Json inputs = Json::array();
    for (const auto& [path, parts] : cases) inputs.push_back({{"path", path}, {"parts", parts}});
    Json want = node_answers(inputs);
    // Node resolves relative parts against its own working directory, so the comparison holds only
    // while the node process runs in the same one as this test.
    std::filesystem::path cwd = std::filesystem::current_path();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [path, parts] = cases[i];
        EXPECT_EQ(sf::normalize(path), want[i]["normalize"]) << "normalize " << path;
        EXPECT_EQ(sf::join(parts), want[i]["join"]) << "join " << inputs[i]["parts"];
        EXPECT_EQ(sf::resolve(parts, cwd), want[i]["resolve"]) << "resolve " << inputs[i]["parts"];
    }
}

TEST(ShellPath, ComponentsOfAPath) {
    struct Case {
        std::string path;
        std::optional<std::string> dir, ext, base;
    };
    // An empty string and nullopt are different answers. "a.tar.gz" has the parent "" but "/" has
    // none; "./a." has the extension "" but ".bashrc" has none. A trailing slash is ignored, so
    // "a/b/" has the base "b".
    const Case cases[] = {
        {"/home/kim/a.hwp", "/home/kim", "hwp", "a.hwp"},
        {"a/b/", "a", std::nullopt, "b"},
        {"a.tar.gz", "", "gz", "a.tar.gz"},
        {"/a", "/", std::nullopt, "a"},
        {"/", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {".bashrc", "", std::nullopt, ".bashrc"},
        {"x/..", "x", std::nullopt, std::nullopt},
        {"./a.", ".", "", "a."},
        {"a/./b", "a", std::nullopt, "b"},
    };
    for (const auto& c : cases) {
        auto dir = sf::dirname(c.path);
        auto ext = sf::extname(c.path);
        auto base = sf::basename(c.path, std::nullopt);
        // Turning the result into an optional drops the error text, so the table checks only
        // whether there is a value; one message is checked after the loop.
        EXPECT_EQ(dir ? std::optional(*dir) : std::nullopt, c.dir) << c.path;
        EXPECT_EQ(ext ? std::optional(*ext) : std::nullopt, c.ext) << c.path;
        EXPECT_EQ(base ? std::optional(*base) : std::nullopt, c.base) << c.path;
    }
    // The optional second argument is a suffix to cut from the name.
    EXPECT_EQ(sf::basename("/d/report.hwp", ".hwp"), "report");
    EXPECT_EQ(sf::dirname("/").error().message, "the path has no parent folder");
}

TEST(ShellPath, FoldersThroughTheCommands) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir / "cfg");
    // The documents folder is given a name of its own here, so the answer below can only come from
    // this file and not from a built-in default.
    testing_support::write_file(dir / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n");
    // GLib reads the environment once per process (each test runs in its
    // own), so it is set before anything asks.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // Removed so that the value of the session running the tests cannot change an answer.
    unsetenv("XDG_RUNTIME_DIR");
    ipc::Registry registry;
    sf::register_path_facility(registry, "com.ferrant.brindleword");
    // Runs the registered command body directly, with no driver process. The lookup is
    // dereferenced unchecked, so the name must be registered.
    auto call = [&](const std::string& name, Json args) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        return registry.find("plugin:path|" + name)->body(request);
    };
    EXPECT_EQ(call("resolve_directory", {{"directory", 14}}).json,
              (dir / "data/com.ferrant.brindleword").string());
    // The optional path is appended to the folder; "문서" comes from the user-dirs file, with $HOME
    // expanded to the temporary folder.
    EXPECT_EQ(call("resolve_directory", {{"directory", 6}, {"path", "a.hwp"}}).json,
              (dir / "문서/a.hwp").string());
    EXPECT_EQ(call("resolve_directory", {{"directory", 21}}).json, dir.path().string());
    // Refusals also arrive in the json field, as bare text. A number without a path here and a
    // number that is not recognised get different messages.
    EXPECT_EQ(call("resolve_directory", {{"directory", 22}}).json, "unknown path");
    EXPECT_EQ(call("resolve_directory", {{"directory", 24}}).json, "unknown base directory 24");
    EXPECT_EQ(call("is_absolute", {{"path", "/x"}}).json, true);
    EXPECT_EQ(call("basename", {{"path", "/d/a.hwp"}, {"ext", ".hwp"}}).json, "a");
    // Joining also normalizes: "a/../b" becomes "b".
    EXPECT_EQ(call("join", {{"paths", {"a", "../b"}}}).json, "b");
}
