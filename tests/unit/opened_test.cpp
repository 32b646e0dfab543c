// Documents the operating system asks the program to open: which arrive in
// the pending list, in what form, when the page hears of them, and what
// taking them grants.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/json.hpp"
#include "opened/open.hpp"
#include "opened/url_path.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The null payload is checked here, so each test that passes this sink also asserts that the event
// carries no data. Documents reach the page through the pending list, not through the event.
struct Events final : ipc::EventSink {
    std::vector<std::string> seen;
    bool emit(std::string_view event, const ipc::Json& payload) override {
        EXPECT_TRUE(payload.is_null());
        seen.emplace_back(event);
        return true;
    }
};

TEST(OpenedFiles, KeepsDocumentsOfTheCommandLineMadeAbsolute) {
    testing_support::TempDir dir;
    fs::path before = fs::current_path();
    // Without a folder argument, absolute joins the current folder, so the test moves into the
    // temporary one for that call. The current folder belongs to the whole process, so it is put
    // back at once and later tests keep theirs.
    fs::current_path(dir.path());
    // The first element is the program's own name and never counts as a document. The rest mixes
    // kept extensions in both cases, a wrong extension, a name without one, an absolute path and a
    // path holding dot segments.
    std::vector<std::string> args = {"sorrel", "a.hwp",        "B.HWPX",      "notes.txt",
                                     "folder", "/abs/c.owpml", "sub/../d.hml"};
    auto paths = opened::absolute(args);
    fs::current_path(before);

    opened::OpenedFiles files;
    Events events;
    opened::open(files, events, paths);
    std::string base = dir.path().string();
    // Joining is purely textual: sub/../d.hml keeps its dot segments, and sub need not exist. The
    // documents keep the order of the command line.
    EXPECT_EQ(files.take_pending(),
              (std::vector<std::string>{base + "/a.hwp", base + "/B.HWPX", "/abs/c.owpml",
                                        base + "/sub/../d.hml"}));
    // Four documents from one call make one event, because the page fetches the whole list when it
    // hears of it.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"opened-files"}));

    // Nothing to add: no event.
    opened::open(files, events, opened::absolute(std::vector<std::string>{"sorrel", "x.txt"}));
    opened::open(files, events, {});
    EXPECT_EQ(events.seen.size(), 1u);
}

// A command line handed over by a later start carries the folder it was
// given in: its arguments join that folder exactly as the first start's join
// its own, and stay as given when no folder is known.
TEST(OpenedFiles, ArgumentsJoinTheFolderTheCommandWasGivenIn) {
    const std::vector<std::string> args = {"sorrel", "a.hwp", "../b.hwp", "/c.hwp",
                                           "file://host/d.hwp"};
    auto texts = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.string());
        return out;
    };
    EXPECT_EQ(
        texts(opened::absolute(args, fs::path("/w"))),
        (std::vector<std::string>{"/w/a.hwp", "/w/../b.hwp", "/c.hwp", "/w/file://host/d.hwp"}));
    EXPECT_EQ(texts(opened::absolute(args, std::nullopt)),
              (std::vector<std::string>{"a.hwp", "../b.hwp", "/c.hwp", "file://host/d.hwp"}));
}

TEST(OpenedFiles, TheExtensionDecides) {
    // The extension is compared without regard to case, and only the last one counts, so x.hwp.bak
    // is refused. The name .hwp is refused because a leading dot starts a name, not an extension.
    // A trailing slash does not hide the extension of /d/x.hwp/, while a stray byte inside the
    // extension spoils it.
    struct Case {
        const char* path;
        bool kept;
    } cases[] = {
        {"/d/x.hwp", true},      {"/d/x.Hwp", true},      {"/d/x.hwtx", true}, {"/d/.hwp", false},
        {"/d/x.hwp.bak", false}, {"/d/x.txt", false},     {"/d/x.pdf", false}, {"/d/hwp", false},
        {"/d/x.hwp/", true},     {"/d/x.h\xffwp", false},
    };
    for (const auto& c : cases) {
        opened::OpenedFiles files;
        fs::path p = c.path;
        // The braces pass a list of just one path. The result of add_paths tells whether that path
        // was kept.
        EXPECT_EQ(files.add_paths({&p, 1}), c.kept) << c.path;
    }
    // A folder that is not UTF-8 is kept, with U+FFFD in place of its bytes.
    opened::OpenedFiles files;
    fs::path odd = "/d\xff/x.hwp";
    ASSERT_TRUE(files.add_paths({&odd, 1}));
    EXPECT_EQ(files.take_pending(), (std::vector<std::string>{"/d\xef\xbf\xbd/x.hwp"}));
}

TEST(OpenedFiles, UrlsOfAnOpenRequest) {
    // The two outcomes are independent. A file URL is never expected at the callback, even when it
    // yields no document, as with a remote host or a .txt name. The other schemes go to the
    // callback, and sorrel-open:/tmp/y.hwp also adds its document, so one URL can do both.
    struct Case {
        const char* url;
        std::optional<std::string> added;
        bool to_sign_in;
    } cases[] = {
        {"file:///tmp/x.hwp", "/tmp/x.hwp", false},
        {"file://localhost/tmp/x.hwp", "/tmp/x.hwp", false},
        {"file:///home/u/my%20doc.hwp", "/home/u/my doc.hwp", false},
        {"file:///home/u/%ED%95%9C.hwpx", "/home/u/한.hwpx", false},
        {"file:///a/b/../c.hwp?x=1#top", "/a/c.hwp", false},
        {"file://server/share/x.hwp", std::nullopt, false},
        {"file:///tmp/x.txt", std::nullopt, false},
        {"https://accounts.example/callback?code=1", std::nullopt, true},
        // Any scheme converts the way a file URL does.
        {"sorrel-open:/tmp/y.hwp", "/tmp/y.hwp", true},
        {"mailto:x.hwp", std::nullopt, true},
    };
    for (const auto& c : cases) {
        opened::OpenedFiles files;
        Events events;
        std::vector<std::string> handed;
        std::vector<std::string> urls = {c.url};
        opened::open_urls(files, events, urls,
                          [&](const std::string& url) { handed.push_back(url); });
        auto pending = files.take_pending();
        EXPECT_EQ(pending.size(), c.added ? 1u : 0u) << c.url;
        // A failed EXPECT does not stop the test, so the emptiness check keeps the next line from
        // indexing an empty list.
        if (c.added && !pending.empty()) {
            EXPECT_EQ(pending[0], *c.added) << c.url;
        }
        EXPECT_EQ(events.seen.size(), c.added ? 1u : 0u) << c.url;
        EXPECT_EQ(handed.size(), c.to_sign_in ? 1u : 0u) << c.url;
    }
    // One request, several documents: one event; a URL holding NUL is not
    // handed over.
    opened::OpenedFiles files;
    Events events;
    std::vector<std::string> handed;
    std::vector<std::string> urls = {"https://x/y", "file:///a.hwp", "file:///b.hwp",
                                     std::string("https://x/\0z", 11)};
    opened::open_urls(files, events, urls, [&](const std::string& url) { handed.push_back(url); });
    EXPECT_EQ(files.take_pending().size(), 2u);
    EXPECT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(handed, (std::vector<std::string>{"https://x/y"}));
}

// The URL standard (as Node implements it) decides host and dot segments.
TEST(OpenedFiles, UrlPathsAgreeWithTheUrlStandard) {
    // The pathname that Node returns keeps its percent escapes, while opening a document decodes
    // them. So the only escapes here are encoded dots, which the standard resolves as a dot
    // segment: /a/%2e%2E/c.hwp becomes /c.hwp. A %20 in this list would make the two sides differ.
    std::vector<std::string> urls = {
        "file:///a/b/c.hwp",
        "file:///a/./b/../c.hwp",
        "file:///a/%2e%2E/c.hwp",
        "file://localhost/a.hwp",
        "file://LOCALHOST/a.hwp",
        "file://host/a.hwp",
        "file:///a//b.hwp",
        "file:///",
        "file:a.hwp",
        "x-app:/p/../q.hwp",
        "x-app:///p/q.hwp",
        "x-app://h/p.hwp",
        "file:///a/b.hwp/.",
    };
    std::string script =
        "const urls = JSON.parse(process.argv[1]);"
        "console.log(JSON.stringify(urls.map(u => { const x = new URL(u);"
        " return [x.hostname, x.pathname]; })));";
    // With -e, Node puts the first argument after the script at process.argv[1]. Passing the URLs
    // there as JSON avoids quoting them inside the script.
    auto result =
        testing_support::run_process("/usr/bin/node", {"-e", script, core::dump_json(urls)}, "");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_EQ(result.lines.size(), 1u);
    auto expected = *core::parse_json(result.lines[0]);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        std::string host = expected[i][0];
        std::string path = expected[i][1];
        auto ours = opened::url_to_path(urls[i]);
        bool local = host.empty() || host == "localhost";
        EXPECT_EQ(ours.has_value(), local) << urls[i];
        if (ours && local) {
            EXPECT_EQ(*ours, path) << urls[i];
        }
    }
}

TEST(OpenedFiles, TakingDrainsTheListAndGrantsEachPath) {
    opened::OpenedFiles files;
    file_io::GrantedPaths grants;
    std::vector<fs::path> paths = {"/d/a.hwp", "/d/a.hwp", "/d/b.hwpx"};
    files.add_paths(paths);
    // Waiting in the pending list grants nothing; the grant comes only when the list is taken.
    EXPECT_FALSE(grants.file("/d/a.hwp"));
    // Duplicates stay, in arrival order.
    EXPECT_EQ(opened::take_opened_files(files, grants),
              (std::vector<std::string>{"/d/a.hwp", "/d/a.hwp", "/d/b.hwpx"}));
    EXPECT_TRUE(grants.file("/d/a.hwp"));
    EXPECT_TRUE(grants.file("/d/b.hwpx"));
    EXPECT_FALSE(grants.file("/d/c.hwp"));
    // The first take emptied the list, so a second one finds nothing to return.
    EXPECT_TRUE(opened::take_opened_files(files, grants).empty());
}

}  // namespace
