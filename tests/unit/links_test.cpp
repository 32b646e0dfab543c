// Links and linked pictures: what may reach the opener, which local files may
// be opened, and which files read as linked pictures, including FIFOs and
// links swapped while they are being read.
#include "links/links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs_scripted.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::RecordingOpener;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kRefused(links::kRefusedAddressText);
const std::string kRefusedMail(links::kRefusedMailText);
const std::string kProgram(links::kProgramText);
const std::string kNotPicture(links::kNotPictureText);

// Just the eight-byte PNG signature with no image behind it: the reader goes by the head of a file
// and does not decode the picture.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// Gives the normalised address or the refusal text, so that one table can list both outcomes.
std::string checked(std::string_view address, std::span<const std::string_view> allowed) {
    auto url = links::checked_url(address, allowed);
    return url ? url->href() : url.error().message;
}

// The size tells which file was read, and that it was read to its end.
std::string picture(const fs::path& path) {
    auto bytes = links::read_picture(path);
    return bytes ? "ok " + std::to_string(bytes->size()) : links::picture_error_text(bytes.error());
}

std::string openable(const fs::path& path) {
    auto real = links::openable_file(path);
    return real ? "ok" : real.error().message;
}

// Growing the file fills the rest with zero bytes, so a file at the size limit does not have to be
// built in memory here.
void write_sized(const fs::path& path, const std::string& head, std::uintmax_t size) {
    write_file(path, head);
    fs::resize_file(path, size);
}

}  // namespace

TEST(Links, AddressGate) {
    const auto all = std::span<const std::string_view>(links::kHyperlinkSchemes);
    // An accepted address comes back normalised: lower-case scheme and host, the default port 443
    // dropped, the space written as %20. A user name or password is refused, but an empty one is
    // simply removed. In a mailto address the field names are matched in any case and an empty
    // piece between two & is let through, while one unlisted name, such as attach or to, refuses
    // the whole address.
    const std::pair<const char*, std::string> cases[] = {
        {"HTTPS://Example.COM:443/a b?q=1#f", "https://example.com/a%20b?q=1#f"},
        {"http://example.com", "http://example.com/"},
        {"example.com", "relative URL without a base"},
        {"http://exa mple.com/", "invalid domain character"},
        {"javascript:alert(1)", kRefused},
        {"JavaScript:alert(1)", kRefused},
        {"file:///etc/passwd", kRefused},
        {"ftp://example.com/x", kRefused},
        {"https://user@example.com/", kRefused},
        {"https://:secret@example.com/", kRefused},
        {"https://@example.com/", "https://example.com/"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"mailto:a@b.c?Subject=hi&CC=d@e.f&&bcc=g&body=x+y",
         "mailto:a@b.c?Subject=hi&CC=d@e.f&&bcc=g&body=x+y"},
        {"mailto:a@b.c?attach=/etc/passwd", kRefusedMail},
        {"mailto:a@b.c?=x", kRefusedMail},
        {"mailto:a@b.c?subject=x&to=e@f.g", kRefusedMail},
    };
    for (const auto& [address, answer] : cases) EXPECT_EQ(checked(address, all), answer) << address;
    // The same address passes or fails by the list it is checked against: mail is among the
    // hyperlink schemes but not among the browser ones.
    EXPECT_EQ(checked("mailto:a@b.c", links::kBrowserSchemes), kRefused);
}

TEST(Links, OpenHandsTheNormalisedAddressToTheOpenerAsOneArgument) {
    core::TaskPool blocking({.name = "blocking", .max_threads = 2});
    RecordingOpener opener;
    auto all = std::span<const std::string_view>(links::kHyperlinkSchemes);
    // A default-made token has no source behind it, so a stop can never be requested through it.
    std::stop_token never;
    ASSERT_TRUE(
        links::open("HTTPS://Example.com/a b?q=\"x y\";rm -rf ~#f", all, opener, blocking, never));
    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd",
                                "https://u:p@example.com/", "mailto:a@b.c?attach=x", "not a url"})
        EXPECT_FALSE(links::open(refused, all, opener, blocking, never)) << refused;
    // One entry shows that none of the refused addresses got as far as the opener. Quotes and
    // spaces are percent-encoded, while the semicolon stays part of the single address.
    EXPECT_EQ(opener.calls(), (std::vector<RecordingOpener::Call>{
                                  {RecordingOpener::Call::Kind::url,
                                   "https://example.com/a%20b?q=%22x%20y%22;rm%20-rf%20~#f"}}));

    // This opener fails with the given text, which has to come back to the caller unchanged.
    RecordingOpener failing({}, "no browser");
    auto failed = links::open("https://example.com/", all, failing, blocking, never);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no browser");
}

TEST(Links, LaunchExtension) {
    // Trailing dots and spaces are dropped before the extension is taken, and the result is in
    // lower case: "run.SH." becomes "run.SH" and then "sh". Unlike std::filesystem's extension(),
    // a name such as .bashrc counts as having one.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/run.SH.", "sh"},
        {"/d/run.cmd ", "cmd"},
        {"/d/x.tar.gz", "gz"},
        {"/d/.bashrc", "bashrc"},
        {"/d/README", ""},
        {"/d/..", ""},
        {"/", ""},
        {"/d/x.sh . .", "sh"},
    };
    for (auto [path, ext] : cases) EXPECT_EQ(links::launch_extension(path), ext) << path;
}

TEST(Links, WhichLocalFilesOpen) {
    TempDir dir;
    auto file = [&](const char* name, fs::perms mode) {
        write_file(dir / name, "x");
        fs::permissions(dir / name, mode);
        return dir / name;
    };
    const auto plain = fs::perms::owner_read | fs::perms::owner_write;
    const auto exec = plain | fs::perms::owner_exec;
    file("doc.pdf", plain);
    file("data.xyz", plain);
    file("run.sh.", plain);
    file("run.cmd ", plain);
    file("launcher.desktop", plain);
    file("setup.AppImage", plain);
    for (const char* installer :
         {"app.flatpakref", "app.Flatpak", "app.snap", "app.ymp", "app.jnlp"})
        file(installer, plain);
    file("script.py", plain);
    // The execute bit does not decide alone. exec.pdf still opens, whereas exec.xyz is refused
    // although data.xyz, with the same extension and no such bit, is accepted.
    file("exec.pdf", exec);
    file("tool", exec);
    file("exec.xyz", exec);
    // The link's own name looks harmless; the answer must follow the script it points to.
    fs::create_symlink(dir / "script.py", dir / "innocent.pdf");
    fs::create_symlink(dir / "nowhere.pdf", dir / "dangling.pdf");
    fs::create_directory(dir / "folder.pdf");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a check that
    // did so would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);

    // The last row has a zero byte inside the path. A system call would stop reading there and see
    // the existing doc.pdf, so the path must be refused as a whole. Folders and FIFOs get the same
    // text as programs, and a dangling link the same as a missing file.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "doc.pdf", "ok"},
        {dir / "data.xyz", "ok"},
        {dir / "exec.pdf", "ok"},
        {dir / "run.sh.", kProgram},
        {dir / "run.cmd ", kProgram},
        {dir / "launcher.desktop", kProgram},
        {dir / "setup.AppImage", kProgram},
        {dir / "app.flatpakref", kProgram},
        {dir / "app.Flatpak", kProgram},
        {dir / "app.snap", kProgram},
        {dir / "app.ymp", kProgram},
        {dir / "app.jnlp", kProgram},
        {dir / "tool", kProgram},
        {dir / "exec.xyz", kProgram},
        {dir / "innocent.pdf", kProgram},
        {dir / "folder.pdf", kProgram},
        {dir / "pipe.pdf", kProgram},
        {dir / "missing.pdf", std::string(links::kFileNotFoundText)},
        {dir / "dangling.pdf", std::string(links::kFileNotFoundText)},
        {"doc.pdf", std::string(links::kRelativePathText)},
        {(dir / "doc.pdf").string() + std::string("\0.sh", 4),
         std::string(links::kFileNotFoundText)},
    };
    for (const auto& [path, answer] : cases) EXPECT_EQ(openable(path), answer) << path;

    // What is opened is the file that was checked, not a name that could be
    // pointed elsewhere in the meantime.
    fs::create_symlink(dir / "doc.pdf", dir / "alias.pdf");
    core::TaskPool blocking({.name = "blocking", .max_threads = 2});
    RecordingOpener opener;
    ASSERT_TRUE(links::open_file(dir / "alias.pdf", opener, blocking, {}));
    EXPECT_FALSE(links::open_file(dir / "innocent.pdf", opener, blocking, {}));
    // The opener is given the resolved path of doc.pdf and not alias.pdf. canonical() is used for
    // the expected value because the temporary directory may itself be reached through a link. The
    // refused file left no call.
    EXPECT_EQ(opener.calls(),
              (std::vector<RecordingOpener::Call>{
                  {RecordingOpener::Call::Kind::file, fs::canonical(dir / "doc.pdf").native()}}));
}

TEST(Links, WhichFilesReadAsLinkedPictures) {
    TempDir dir;
    // The limit is inclusive: 52428800 bytes, or 50 * 1024 * 1024, are read, and the next file,
    // one byte longer, is refused.
    write_sized(dir / "limit.png", kPng, links::kMaxPictureBytes);
    write_sized(dir / "over.png", kPng, links::kMaxPictureBytes + 1);
    // JPEG bytes under a .png name are accepted, so the content has to be a known picture but need
    // not match the extension.
    write_file(dir / "jpeg.png", "\xff\xd8\xff\xe0");
    write_file(dir / "upper.PNG", kPng);
    write_file(dir / "empty.png", "");
    write_file(dir / "text.png", "hello");
    write_file(dir / "two.bmp", "BM");
    // The head of an EMF file: 1 in the first byte and " EMF" in bytes 40 to 43. That makes 44
    // bytes the shortest that can be recognised, and the copy cut to 43 loses the last letter.
    std::string emf(44, '\0');
    emf[0] = 1;
    emf.replace(40, 4, " EMF");
    write_file(dir / "full.emf", emf);
    write_file(dir / "short.emf", emf.substr(0, 43));
    write_file(dir / "real.webp", "RIFF....WEBP");
    fs::create_directory(dir / "folder.png");
    ASSERT_EQ(::mkfifo((dir / "x.png").c_str(), 0600), 0);
    fs::create_symlink(dir / "x.png", dir / "to-fifo.png");
    // Reading /dev/zero has no end, so the link must be refused for what it points to and not
    // after reading.
    fs::create_symlink("/dev/zero", dir / "device.png");

    const std::pair<fs::path, std::string> cases[] = {
        {dir / "limit.png", "ok 52428800"},
        {dir / "over.png", kNotPicture},
        {dir / "jpeg.png", "ok 4"},
        {dir / "upper.PNG", "ok 8"},
        {dir / "empty.png", kNotPicture},
        {dir / "text.png", kNotPicture},
        {dir / "two.bmp", "ok 2"},
        {dir / "full.emf", "ok 44"},
        {dir / "short.emf", kNotPicture},
        {dir / "real.webp", kNotPicture},
        // Refused for its name before anything is opened: a missing file
        // with another extension is "not a picture", not "not found".
        {dir / "missing.webp", kNotPicture},
        {dir / "missing.png", std::string(links::kPictureNotFoundText)},
        {"limit.png", kNotPicture},
        {dir / "folder.png", kNotPicture},
        {dir / "x.png", kNotPicture},
        {dir / "to-fifo.png", kNotPicture},
        {dir / "device.png", kNotPicture},
    };
    for (const auto& [path, answer] : cases) EXPECT_EQ(picture(path), answer) << path;
}

TEST(Links, UnreadablePictureSaysSo) {
    TempDir dir;
    // Opens the directory to everyone, so that the refusal comes from the file's own mode and not
    // from the way to it.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    write_file(dir / "secret.png", kPng);
    fs::permissions(dir / "secret.png", fs::perms::none);
    // Root reads anything: look as the unprivileged user nobody instead.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child sends its answer through the pipe and leaves by _exit, which skips destructors; a
    // normal return would remove the temporary directory while the parent still uses it and carry
    // on with the test run.
    if (pid == 0) {
        ::close(fds[0]);
        // The group is changed first, because a process that has given up root may no longer
        // change it. Status 3 means that the switch failed, and the parent then fails the test.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string answer = picture(dir / "secret.png");
        ssize_t unused = ::write(fds[1], answer.data(), answer.size());
        (void)unused;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char chunk[256];
    // Reads until the pipe reports its end. That comes only once every write end is closed, which
    // is why the parent closed its own copy first.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(answer, links::kPictureDeniedText);
}

// A link that is pointed elsewhere while it is read: every answer must be the
// small picture or a refusal, never the oversized file and never a wait on
// the FIFO.
TEST(Links, APictureLinkSwappedDuringReadsCannotSlipPast) {
    TempDir dir;
    // 13 bytes, the signature and a tail. The oversized file begins with the same signature, so
    // only the tail and the length tell them apart.
    write_file(dir / "small.png", kPng + "small");
    write_sized(dir / "big.png", kPng, links::kMaxPictureBytes + 1);
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink(dir / "small.png", dir / "s.png");

    std::atomic<bool> done{false};
    // Declared after `dir` and `done`, so it is joined before either is destroyed, also when an
    // ASSERT leaves the test early.
    std::jthread flipper([&] {
        // The small picture takes every second place. The last turn, 3999 % 4 = 3, leaves the link
        // pointing at it.
        const fs::path targets[] = {dir / "big.png", dir / "small.png", dir / "fifo.png",
                                    dir / "small.png"};
        for (int i = 0; i < 4000; ++i) {
            // The new link is made under another name and renamed over the old one. A rename
            // replaces in one step, so s.png exists at every moment and "not found" is not an
            // acceptable answer below.
            fs::create_symlink(targets[i % 4], dir / "next.png");
            fs::rename(dir / "next.png", dir / "s.png");
        }
        done = true;
    });
    int reads = 0, small = 0;
    // Reads for as long as the link is being swapped, and at least 100 times in case the other
    // thread finishes early.
    while (!done || reads < 100) {
        auto bytes = links::read_picture(dir / "s.png");
        ++reads;
        if (bytes) {
            ASSERT_EQ(std::string(bytes->begin(), bytes->end()), kPng + "small");
            ++small;
        } else {
            ASSERT_EQ(links::picture_error_text(bytes.error()), kNotPicture);
        }
    }
    // Without this the test would also pass if each read were refused.
    EXPECT_GT(small, 0);
}

TEST(Links, PickersOfferTheirFilterAndGrantNothing) {
    // One scripted answer for each dialog, used in order: a plain path, an empty answer for a
    // cancelled dialog, and two marked true that hold a URI.
    platform::ScriptedDialogs dialogs({{{"/pics/a.png", false}},
                                       {},
                                       {{"file:///pics/a%20b.png", true}},
                                       {{"https://example.com/x.png", true}}});
    auto chosen = links::pick_linked_picture_file(dialogs, {});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::optional<std::string>("/pics/a.png"));
    auto cancelled = links::pick_link_file(dialogs, {});
    ASSERT_TRUE(cancelled);
    // Cancelling is a success without a file, not an error, so callers have to check both layers.
    EXPECT_EQ(*cancelled, std::nullopt);
    auto uri = links::pick_link_file(dialogs, {});
    ASSERT_TRUE(uri);
    // The file URI is turned into a plain path, with %20 decoded to a space.
    EXPECT_EQ(*uri, std::optional<std::string>("/pics/a b.png"));
    auto remote = links::pick_link_file(dialogs, {});
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message, "URL is not a valid path");

    auto calls = dialogs.calls();
    // The pick that failed counts as well: its dialog was shown, and the answer was refused only
    // afterwards.
    ASSERT_EQ(calls.size(), 4u);
    ASSERT_EQ(calls[0].request.filters.size(), 1u);
    EXPECT_EQ(calls[0].request.filters[0].name, "그림 파일");
    EXPECT_EQ(calls[0].request.filters[0].extensions,
              (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "wmf",
                                        "emf"}));
    // The link picker offers no filter, since a link may lead to a file of another kind than a
    // picture.
    EXPECT_TRUE(calls[1].request.filters.empty());
}
