// The object-storage address rule, the transfer limits and the two body
// frames the page sends.
#include <gtest/gtest.h>

#include <cstring>

#include "account/community.hpp"
#include "account/storage.hpp"
#include "account/storage_commands.hpp"

namespace {

// The suffix is fixed here, so the expected hosts in the tables do not depend on the build
// setting, which a test of its own covers.
account::StorageRoute route() {
    account::StorageRoute r;
    r.suffix = ".storage.test";
    return r;
}

// Builds a body as four length bytes, the header, then whatever follows it. The length is a
// separate argument so that a test can state a wrong one: `frame(100, ok)` claims 100 bytes over a
// 33-byte header.
core::Bytes frame(std::uint32_t length, std::string_view header, std::string_view rest = {}) {
    core::Bytes out(4);
    std::memcpy(out.data(), &length, 4);  // the test machines are little-endian
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
// States the header's true size, counted in bytes and not in characters. `frame("")` is therefore
// four zero bytes with nothing after them.
core::Bytes frame(std::string_view header, std::string_view rest = {}) {
    return frame(static_cast<std::uint32_t>(header.size()), header, rest);
}

// An accepted address comes back normalised: scheme and host in lower case, the default port 443
// dropped, path and query kept. The suffix has to end the host and begins with a dot, so
// `storage.test` alone fails for want of a label before it, and a host that merely contains the
// suffix fails too.
TEST(StorageAddress, OnlyHttpsHostsUnderTheSuffixWithoutPortOrUser) {
    struct Case {
        const char* address;
        const char* sent;  // nullptr: refused
    } cases[] = {
        {"https://b.storage.test/o/k?x-sig=1", "https://b.storage.test/o/k?x-sig=1"},
        {"https://b.storage.test:443/k", "https://b.storage.test/k"},
        {"HTTPS://B.STORAGE.TEST/k", "https://b.storage.test/k"},
        {"https://b.storage.test:8443/k", nullptr},
        {"http://b.storage.test/k", nullptr},
        {"https://storage.test/k", nullptr},
        {"https://user@b.storage.test/k", nullptr},
        {"https://:secret@b.storage.test/k", nullptr},
        {"https://127.0.0.1/k", nullptr},
        {"https://b.storage.test.evil.example/k", nullptr},
        {"/k", nullptr},
    };
    for (const auto& c : cases) {
        auto url = account::file_url(route(), c.address);
        if (c.sent) {
            ASSERT_TRUE(url) << c.address;
            EXPECT_EQ(url->href(), c.sent);
        } else {
            // Each refused address gives the same status and text, whichever part of the rule it
            // broke.
            ASSERT_FALSE(url) << c.address;
            EXPECT_EQ(url.error().status, 502);
            EXPECT_EQ(url.error().message, "invalid storage URL");
        }
    }
}

// A route with no suffix set falls back to the build's constant. The leading dot matters to an
// ends-with match: `.storage.test` does not match `xstorage.test`, while `storage.test` would.
TEST(StorageAddress, ReleaseSuffixIsTheBuildSetting) {
    EXPECT_EQ(account::StorageRoute{}.host_suffix(), account::STORAGE_HOST_SUFFIX);
    EXPECT_TRUE(account::STORAGE_HOST_SUFFIX.starts_with("."));
}

// The total limit is 60 seconds plus one second for each full 32,768 bytes, rounded down. 32,767
// bytes add nothing, 32,768 add one, and 52,428,800 / 32,768 = 1,600 gives 1,660 seconds. The
// direction of the transfer does not change it; only the stall limit differs, being 0 for an
// upload and 60 seconds for a download.
TEST(StorageClient, TotalLimitGrowsWithSizeAndReadLimitOnlyForDownloads) {
    struct Case {
        std::uint64_t size;
        long seconds;
    } cases[] = {{0, 60}, {32'767, 60}, {32'768, 61}, {52'428'800, 1'660}};
    for (const auto& c : cases) {
        auto up = account::file_http(route(), c.size, false);
        auto down = account::file_http(route(), c.size, true);
        // Both results are dereferenced below, so a failure in either must end the test here.
        ASSERT_TRUE(up && down);
        EXPECT_EQ(up->total_timeout, std::chrono::seconds(c.seconds)) << c.size;
        EXPECT_EQ(down->total_timeout, std::chrono::seconds(c.seconds)) << c.size;
        EXPECT_EQ(up->stall_timeout, std::chrono::seconds(0));
        EXPECT_EQ(down->stall_timeout, std::chrono::seconds(60));
        // A followed redirect could lead to a host that `file_url` has not checked.
        EXPECT_FALSE(up->follow_redirects);
        EXPECT_EQ(up->connect_timeout, std::chrono::seconds(10));
    }
}

// Two refusal texts tell the stages apart. "invalid file frame" means the length itself is
// unusable: too few bytes to hold it, more than 4,096, or past the end of the body. "invalid file
// metadata" means the header bytes were found but do not decode. A length of 0 passes the first
// stage and fails the second, since empty text is not JSON.
TEST(SyncFileFrame, HeaderLimitsAndStrictReader) {
    const std::string ok = R"({"owner":"o","id":"i","name":"n"})";
    // Trailing spaces are legal JSON whitespace, so the header reaches exactly 4,096 bytes (33 of
    // text, 4,063 of padding) and still decodes to the same values. One more space then tests the
    // limit alone.
    std::string padded = ok + std::string(4096 - ok.size(), ' ');
    struct Case {
        const char* what;
        core::Bytes body;
        const char* error;  // nullptr: read
    } cases[] = {
        {"4,096-byte header", frame(padded, "x"), nullptr},
        {"4,097-byte header", frame(padded + " ", "x"), "invalid file frame"},
        {"3 bytes", core::Bytes{1, 0, 0}, "invalid file frame"},
        {"header past the body", frame(100, ok), "invalid file frame"},
        {"L = 0", frame(""), "invalid file metadata"},
        {"extra keys", frame(R"({"owner":"o","id":"i","name":"n","baseRevision":3})"), nullptr},
        {"array of three", frame(R"(["o","i","n"])"), nullptr},
        {"array of two", frame(R"(["o","i"])"), "invalid file metadata"},
        {"array of four", frame(R"(["o","i","n","x"])"), "invalid file metadata"},
        {"owner twice", frame(R"({"owner":"o","owner":"p","id":"i","name":"n"})"),
         "invalid file metadata"},
        {"no name", frame(R"({"owner":"o","id":"i"})"), "invalid file metadata"},
        {"numeric id", frame(R"({"owner":"o","id":1,"name":"n"})"), "invalid file metadata"},
        {"line feed after", frame(ok + "\n"), nullptr},
        {"text after", frame(ok + "x"), "invalid file metadata"},
    };
    for (const auto& c : cases) {
        auto read = account::sync_file_frame(c.body);
        if (!c.error) {
            ASSERT_TRUE(read) << c.what;
            // The accepted rows spell the same owner and name, so one pair of checks serves the
            // object and array forms alike.
            EXPECT_EQ(read->first.owner, "o");
            EXPECT_EQ(read->first.name, "n");
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error().status, 400) << c.what;
            EXPECT_EQ(read.error().message, c.error) << c.what;
        }
    }
    // With nothing after the header the frame is still valid. The second value is the offset at
    // which the file's bytes start, here 4 + 33 = 37, which is also the size of the whole body.
    auto empty = account::sync_file_frame(frame(ok));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->second, 4 + ok.size());
}

// Decoding errors here carry the parser's own text and position, unlike the fixed texts of the
// sync frame. Columns count from 1 and point at the last character read: in the row with `name`
// twice, column 18 is the closing quote of the second key.
TEST(ShareFrame, ReaderTextsAndDefaults) {
    // Nesting is allowed to 128 levels, so the error falls on the 129th opening bracket, at column
    // 129.
    std::string deep = std::string(129, '[') + std::string(129, ']');
    struct Case {
        const char* what;
        core::Bytes body;
        const char* error;  // nullptr: read
    } cases[] = {
        {"3 bytes", core::Bytes{1, 0, 0}, "share request is truncated"},
        {"L past the body", frame(50, "{}"), "share request is truncated"},
        {"empty object", frame("{}"), "missing field `name` at line 1 column 2"},
        {"name twice", frame(R"({"name":"a","name":"b"})"),
         "duplicate field `name` at line 1 column 18"},
        {"null password", frame(R"({"name":"a","password":null})"),
         "invalid type: null, expected a string at line 1 column 27"},
        {"trailing text", frame(R"({"name":"a"} x)"), "trailing characters at line 1 column 14"},
        {"empty array", frame("[]"),
         "invalid length 0, expected struct ShareHeader with 3 elements at line 1 column 2"},
        {"129 levels", frame(deep), "recursion limit exceeded at line 1 column 129"},
        {"unknown key", frame(R"({"name":"a","x":[1,{}]})", "doc"), nullptr},
    };
    for (const auto& c : cases) {
        auto read = account::share_request(c.body);
        if (!c.error) {
            ASSERT_TRUE(read) << c.what;
            // One row is accepted, so these are that row's values. The second value is the rest of
            // the body itself, not an offset as in `sync_file_frame`.
            EXPECT_EQ(read->first.name, "a");
            EXPECT_EQ(read->second, "doc");
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error().status, 400) << c.what;
            EXPECT_EQ(read.error().message, c.error) << c.what;
        }
    }
    // The array form is positional: name, owner, password. A missing password becomes empty text,
    // whereas an empty array is refused because the name has no default.
    auto pair = account::share_request(frame(R"(["a","me"])"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first.owner, "me");
    EXPECT_EQ(pair->first.password, "");
}

}  // namespace

// Each frame header with every field set to a value no other field holds,
// written by its table and read back by the frame's own reader.
TEST(FrameHeaders, EveryFieldWrittenIsReadBack) {
    // The name holds a character of several bytes, so the round trip also shows that the length
    // counts bytes.
    const account::SyncFileHeader file{"o", "i", "가.hwp"};
    auto sync = account::sync_file_frame(frame(core::dump_json(account::to_json(file)), "x"));
    ASSERT_TRUE(sync) << sync.error().message;
    EXPECT_EQ(sync->first, file);

    const account::ShareHeader share{"n", "o", "p"};
    auto shared = account::share_request(frame(core::dump_json(account::to_json(share)), "doc"));
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(shared->first, share);

    // The 2 is the preview's size and has to agree with the body: of the six bytes in `filepv`,
    // the last two are the preview and the first four the file.
    const account::CommunityHeader form{"o", "i", "n", "c", "d", true, 2, "r"};
    auto upload =
        account::read_community_upload(frame(core::dump_json(account::to_json(form)), "filepv"));
    ASSERT_TRUE(upload) << upload.error().message;
    const auto& r = upload->request;
    // The header is rebuilt from what the reader returned, with the preview size taken from the
    // preview bytes themselves. A single comparison then covers each field.
    EXPECT_EQ(
        (account::CommunityHeader{upload->owner, r.id(), r.name(), r.category(), r.description(),
                                  r.agreed(), r.preview().size(), r.replaces()}),
        form);
    EXPECT_EQ(r.file(), "file");
    EXPECT_EQ(r.preview(), "pv");
}
