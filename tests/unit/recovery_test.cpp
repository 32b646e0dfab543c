// The draft store in one process. Two Drafts on one data folder stand for two
// running copies of the program: a flock belongs to the open file, so each
// competes with the other exactly as separate processes do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/session.hpp"
#include "core/crypto.hpp"
#include "core/hex_ids.hpp"
#include "file_io/grants.hpp"
#include "integration/recovery_documents.hpp"
#include "ipc/dispatcher.hpp"
#include "recovery/commands.hpp"
#include "recovery/leftovers.hpp"
#include "recovery/writing.hpp"
#include "support/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace recovery;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Held as a std::string so it compares directly with error messages. Refused ownership, a wrong
// version and a blocked reload all answer with this one text, so a test that sees it learns that
// the call was refused, not which rule refused it.
const std::string kChanged(kChangedText);

core::Bytes bytes_of(std::string_view text) {
    return core::Bytes(text.begin(), text.end());
}

// Lays out the bytes that decode_draft takes apart again: a four-byte length, the header JSON of
// that length, then the document.
core::Bytes body_of(const std::string& header, std::string_view document) {
    return recovery_testing::body_of(header, core::as_bytes(document));
}

// Keys in extra are laid over the two defaults, so a case can add a field or replace the name. A
// null in extra is written as an explicit null and does not remove the key, which matters where
// the reader treats null and absent differently.
std::string header_of(std::string_view id, core::Json extra = core::Json::object()) {
    core::Json h = {{"id", id}, {"name", "a.hwp"}};
    for (auto& [k, v] : extra.items()) h[k] = v;
    return core::dump_json(h);
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(core::as_text(bytes));
}

// Each test gets its own data folder with account "a" signed in, one shared set of granted paths,
// and two competing Drafts. The tests drive the command functions directly; the ownership check is
// handed in the same way for both copies.
class Recovery : public ::testing::Test {
  protected:
    Recovery() {
        sessions = data.path() / "sessions";
        // A session of account "a": the token stored and the local cloud
        // data recorded as that account's.
        EXPECT_TRUE(credentials->write(session.service(), "session", "t1"));
        // The record pairs the hash of the stored session token with the account, so the token
        // here must stay the same "t1" that was written to the credential store. With both in
        // place the check accepts owner "a"; owner "b" is answered with "account changed".
        write_file(data.path() / "backup-owner.json",
                   core::dump_json(core::Json::array({core::sha256_hex("t1"), "a"})));
    }

    // The Drafts argument decides which copy of the program is writing. The header passes through
    // JSON and the framed body, so a test covers decoding as well as storing.
    core::Result<void> write(Drafts& drafts, std::string_view id, std::string_view document,
                             core::Json extra = core::Json::object()) {
        return write_recovery_draft(drafts, check, grants, body_of(header_of(id, extra), document));
    }
    // A failed listing is recorded as a test failure and becomes an empty list, so callers can go
    // on comparing without reading a missing value. Leaving out the owner asks for the drafts
    // shown when no account is named.
    std::vector<LeftoverDraft> listed(Drafts& drafts, std::optional<std::string> owner = {}) {
        auto list = list_recovery_drafts(drafts, check, grants, owner);
        EXPECT_TRUE(list) << list.error().message;
        return list ? *list : std::vector<LeftoverDraft>{};
    }
    std::vector<std::string> ids(Drafts& drafts, std::optional<std::string> owner = {}) {
        std::vector<std::string> out;
        for (const auto& d : listed(drafts, owner)) out.push_back(d.id);
        return out;
    }
    // Looks through the listing made without an owner, so it finds a draft only while that listing
    // shows it: not one held by another copy, and not one that belongs to an account. A miss fails
    // the test and returns an empty version.
    std::string version(Drafts& drafts, std::string_view id) {
        for (const auto& d : listed(drafts))
            if (d.id == id) return d.version;
        ADD_FAILURE() << "not listed: " << id;
        return {};
    }

    // Declared first so that it is built before, and destroyed after, the members that use its
    // path. The two Drafts at the end take data.path() in their initializers and would read an
    // unbuilt object if they were moved above it.
    testing_support::TempDir data;
    fs::path sessions;
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    account::Session session{credentials, "https://backend.example"};
    // Looks at the session and the folder at the time of each call, not when the fixture is built.
    // A test can therefore erase the stored token halfway and see the same check start to refuse.
    OwnerCheck check = [this](std::string_view owner) {
        return check_owner(session, data.path(), owner);
    };
    file_io::GrantedPaths grants;
    Drafts here{data.path()};
    Drafts there{data.path()};
};

}  // namespace

TEST(RecoveryStore, IdRule) {
    // The longest accepted id is 64 characters, four runs of the 16 hex digits; 65 is refused
    // below. Either letter case passes, and so does a lone hyphen.
    for (std::string_view id :
         {"0af3-9B", "-", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})
        EXPECT_TRUE(core::is_hex_id(id)) << id;
    std::string long_id(65, 'a');
    // Ids become folder names, so the empty id, the parent-folder form and the one with a slash
    // matter most here: each would lead to a path other than a direct child of the store.
    for (std::string_view id :
         {std::string_view(), std::string_view(long_id), std::string_view("../x"),
          std::string_view("g1"), std::string_view("a/b")})
        EXPECT_FALSE(core::is_hex_id(id)) << id;
    // The id is refused before the disk matters: the folder named here does not have to exist for
    // the refusal to come back.
    EXPECT_EQ(existing_dir("/d/sessions", "../x").error().message, kBadIdText);
}

TEST(RecoveryStore, TheCloudTreesFolderWinsWhenBothExist) {
    testing_support::TempDir data;
    fs::path sessions = data / "sessions";
    // With neither folder present the answer is still a path, the one under sessions, so a result
    // here does not prove that the draft exists.
    EXPECT_EQ(*existing_dir(sessions, "ab"), sessions / "ab");
    fs::create_directories(sessions / "ab");
    fs::create_directories(data / "cloud-recovery" / "ab");
    EXPECT_EQ(*existing_dir(sessions, "ab"), data / "cloud-recovery" / "ab");
}

TEST(RecoveryStore, ReadsEitherLayoutAndRefusesShortFrames) {
    testing_support::TempDir dir;
    // Builds the length prefix with the lowest byte first. For n = 9 the shifts by 0, 8, 16 and 24
    // give the bytes 09 00 00 00. The number is taken as given, so it can disagree with what
    // follows.
    auto frame = [](std::uint32_t n, std::string_view rest) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
        return out + std::string(rest);
    };
    // An absent optional means the file is not created, which differs from an empty file. An empty
    // error means the read has to succeed with the given header and body.
    struct Case {
        std::string name;
        std::optional<std::string> snapshot, meta, document;
        std::string header, body, error;
    };
    // The first snapshot passes an explicit length of 3, because a plain literal would end at its
    // first zero byte. The second claims a 9-byte header but holds 2 bytes after the prefix. A
    // length of 0 is valid and leaves everything after the prefix as the document. The last case
    // has both layouts on disk, and the snapshot's "new" has to win over "old".
    const Case cases[] = {
        {"three bytes",
         std::string("\x01\x00\x00", 3),
         {},
         {},
         "",
         "",
         std::string(kTruncatedText)},
        {"length past end", frame(9, "{}"), {}, {}, "", "", std::string(kTruncatedText)},
        {"empty header", frame(0, "doc"), {}, {}, "", "doc", ""},
        {"framed", frame(2, "{}doc"), {}, {}, "{}", "doc", ""},
        {"pair", {}, "{\"name\":\"x\"}", "doc", "{\"name\":\"x\"}", "doc", ""},
        {"document alone", {}, {}, "doc", "", "doc", ""},
        {"snapshot preferred", frame(2, "{}new"), "{}", "old", "{}", "new", ""},
    };
    for (const Case& c : cases) {
        fs::path folder = dir / c.name;
        fs::create_directories(folder);
        if (c.snapshot) write_file(folder / "snapshot", *c.snapshot);
        if (c.meta) write_file(folder / "meta.json", *c.meta);
        if (c.document) write_file(folder / "recovery.hwp", *c.document);
        auto read = read_snapshot(folder);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(read->header, c.header) << c.name;
        EXPECT_EQ(text_of(read->document()), c.body) << c.name;
        // A version covers both parts of a draft: the hex digest of the document followed by the
        // header text, hashed again. For the framed case that is the hash of sha256_hex("doc") +
        // "{}", so a change in the header alone also gives a new version.
        EXPECT_EQ(version_of(*read), core::sha256_hex(core::sha256_hex(c.body) + c.header))
            << c.name;
    }
    // With no snapshot and no document the system's own error for a missing file comes through,
    // rather than the text for a truncated draft.
    fs::create_directories(dir / "empty");
    EXPECT_EQ(read_snapshot(dir / "empty").error().message,
              "No such file or directory (os error 2)");
}

TEST(RecoveryStore, EveryCloudOriginFieldWrittenIsReadBack) {
    // The revision is -(2^53 + 1), which a double cannot hold exactly; a detour through floating
    // point would turn the final 3 into a 2. The check therefore fails if the number is not kept
    // as a 64-bit integer in both directions.
    const recovery::CloudOrigin origin{"owner-1", "doc-1", -9'007'199'254'740'993};
    const std::string text = core::dump_json(recovery::to_json(origin));
    auto read = core::json_reader::parse_as(text, recovery::read_cloud_origin);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(core::dump_json(recovery::to_json(*read)), text);
}

// The stored header goes out in its own key order and is read back by the
// listing's view, whose array form lists draftHash before cloudRetry.
TEST(RecoveryStore, EveryStoredHeaderFieldWrittenIsReadBack) {
    // Sets every optional field, and gives the two flags opposite values so that a reader that
    // swaps them is caught.
    const DraftHeader full{"ab", "a.hwp", "/d/a.hwp", "h", CloudOrigin{"u1", "d", -4}, false, true};
    struct Case {
        std::string text;
        StoredHeader expected;
    };
    // The second header has nothing but an id and a name, so its absent fields must come back
    // unset and cloud_retry as false. The third is the array form, where position alone decides
    // the field: its sixth value "Z" is the draft hash and its seventh the retry flag.
    const Case cases[] = {
        {stored_header(full, "X"),
         {"a.hwp", "/d/a.hwp", "h", CloudOrigin{"u1", "d", -4}, false, "X", true}},
        {stored_header(DraftHeader{"ab", "b"}, "Y"), {"b", {}, {}, {}, {}, "Y", false}},
        {R"(["n",null,"h",null,true,"Z",true])", {"n", {}, "h", {}, true, "Z", true}},
    };
    for (const Case& c : cases) {
        auto read = parse_stored_header(c.text);
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(read->name, c.expected.name) << c.text;
        EXPECT_EQ(read->path, c.expected.path) << c.text;
        EXPECT_EQ(read->hash, c.expected.hash) << c.text;
        EXPECT_EQ(read->cloud.has_value(), c.expected.cloud.has_value()) << c.text;
        // Both sides have to be present before they are read. A mismatch in presence has already
        // been reported by the line above, so nothing is lost when this comparison is skipped.
        if (read->cloud && c.expected.cloud) {
            EXPECT_EQ(to_json(*read->cloud), to_json(*c.expected.cloud)) << c.text;
        }
        EXPECT_EQ(read->backup_copy, c.expected.backup_copy) << c.text;
        EXPECT_EQ(read->draft_hash, c.expected.draft_hash) << c.text;
        EXPECT_EQ(read->cloud_retry, c.expected.cloud_retry) << c.text;
    }
    // Three ways a header becomes unusable as a whole: the name is missing, the retry flag is null
    // instead of absent, or a key appears twice. None of them gives a partly filled header.
    for (const char* unusable :
         {R"({"path":null})", R"({"name":"n","cloudRetry":null})", R"({"name":"n","name":"m"})"})
        EXPECT_FALSE(parse_stored_header(unusable)) << unusable;
}

TEST(RecoveryStore, EveryLeftoverFieldWrittenIsReadBack) {
    LeftoverDraft full;
    full.id = "ab";
    full.name = "a.hwp";
    full.path = "/d/a.hwp";
    full.hash = "h";
    full.cloud = CloudOrigin{"u1", "d", 9};
    full.backup_copy = false;
    // Milliseconds are kept as a floating point value, which is why the expected text below ends
    // in ".0" although the time is whole.
    full.saved_at = 1'700'000'000'123;
    full.version = "v";
    full.is_protected = true;
    const std::string text = core::dump_json(to_json(full));
    // Compares the exact text because key order and number form are part of what is checked;
    // comparing parsed values would let both change unnoticed. The round trip below then shows
    // that the reader accepts this same text.
    EXPECT_EQ(text, R"({"id":"ab","name":"a.hwp","path":"/d/a.hwp","hash":"h",)"
                    R"("cloud":{"owner":"u1","id":"d","revision":9},"backupCopy":false,)"
                    R"("savedAt":1700000000123.0,"version":"v","protected":true})");
    auto read = core::json_reader::parse_as(text, read_leftover);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(core::dump_json(to_json(*read)), text);
}

TEST(RecoveryStore, StoredHeaderAndDeletedMarker) {
    DraftHeader h{"ab", "a.hwp", std::nullopt, "h", CloudOrigin{"u1", "d", 4}, false, true};
    EXPECT_EQ(
        stored_header(h, "X"),
        R"({"name":"a.hwp","path":null,"hash":"h","cloud":{"owner":"u1","id":"d","revision":4},"backupCopy":false,"cloudRetry":true,"draftHash":"X"})");
    // With only an id and a name the path is still written, as null, while hash, cloud and both
    // flags are left out. The id is not stored in either case.
    EXPECT_EQ(stored_header(DraftHeader{"ab", "b"}, "X"),
              R"({"name":"b","path":null,"draftHash":"X"})");

    fs::path marker = deleted_marker("/d/sessions", "a", "b");
    EXPECT_EQ(marker.parent_path(), "/d/sessions");
    // The name is the hash of the owner, a zero byte and the document id. The zero byte keeps the
    // two parts apart, since "a" with "bc" and "ab" with "c" would otherwise give the same input.
    // The explicit length 3 is needed for that byte to survive in the string.
    EXPECT_EQ(marker.filename(), ".cloud-deleted-" + core::sha256_hex(std::string("a\0b", 3)));
    EXPECT_NE(marker, deleted_marker("/d/sessions", "b", "a"));
}

TEST(RecoveryStore, HeaderReaderRefusesWithItsOwnText) {
    struct Case {
        std::string header, error;
    };
    // Columns count from 1 and point at the last character read. In the first header that is the
    // closing brace, character 12; in the second it is the closing quote of the repeated key,
    // character 27. The null ends at 38 and the 1.5 at 65.
    const Case cases[] = {
        {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
        {R"({"id":"a","name":"a","name":"b"})", "duplicate field `name` at line 1 column 27"},
        {R"({"id":"a","name":"a","cloudRetry":null})",
         "invalid type: null, expected a boolean at line 1 column 38"},
        {R"({"id":"a","name":"a","cloud":{"owner":"o","id":"d","revision":1.5}})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 65"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_draft(body_of(c.header, "doc"));
        ASSERT_FALSE(decoded) << c.header;
        EXPECT_EQ(decoded.error().message, c.error) << c.header;
    }
    // The array form is read by position: id, name, path, hash, cloud, backup flag, retry flag.
    // The final true therefore has to arrive as cloud_retry.
    auto ok = decode_draft(body_of(R"(["ab","n",null,null,null,null,true])", "doc"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(ok->header.cloud_retry);
    EXPECT_EQ(text_of(ok->document), "doc");
    // The prefix promises five header bytes and one follows. The request body is refused with the
    // same text as a short snapshot on disk.
    EXPECT_EQ(decode_draft(core::Bytes{5, 0, 0, 0, '{'}).error().message, kTruncatedText);
}

TEST_F(Recovery, OneProcessOwnsADraftAtATime) {
    ASSERT_TRUE(write(here, "ab", "doc"));
    fs::path folder = sessions / "ab";
    // A plain draft is stored as a header and document pair beside its lock file. The exact set
    // also shows that no temporary file stays behind.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"meta.json", "owner.lock", "recovery.hwp"}));
    // A successful write does two things: it takes the lock for this copy and counts the draft as
    // written by it. The second is what reloading and quitting go by later.
    EXPECT_TRUE(here.owns("ab"));
    EXPECT_TRUE(here.written().contains("ab"));
    // Reserving is not repeatable: even the copy that holds the draft is refused a second time.
    EXPECT_EQ(here.reserve(folder, "ab").error().message, kChanged);

    EXPECT_TRUE(there.locked_elsewhere(folder, "ab"));
    EXPECT_EQ(there.reserve(folder, "ab").error().message, kChanged);
    // A draft held by the other copy is left out of the listing, so it is not offered as a
    // leftover while someone is still working on it.
    EXPECT_TRUE(ids(there).empty());
    EXPECT_EQ(write(there, "ab", "other").error().message, kChanged);

    // Forgetting gives up the lock and keeps the files, which is how the tests turn a live draft
    // into a leftover.
    here.forget("ab");
    EXPECT_FALSE(there.locked_elsewhere(folder, "ab"));
    EXPECT_EQ(ids(there), std::vector<std::string>{"ab"});

    // Probing a folder without a lock file creates none.
    fs::create_directories(sessions / "cd");
    EXPECT_FALSE(there.locked_elsewhere(sessions / "cd", "cd"));
    EXPECT_FALSE(fs::exists(sessions / "cd" / "owner.lock"));
}

TEST_F(Recovery, WritesReplaceFilesAndStoreOnlyGrantedPaths) {
    testing_support::TempDir docs;
    fs::path granted = docs / "g.hwp";
    grants.grant_files({granted});
    // The path has to be granted before the write, since the write looks it up in the grants. This
    // first header also carries a hash, which the next write does not repeat.
    ASSERT_TRUE(write(here, "ab", "one", {{"path", granted.string()}, {"hash", "h"}}));
    // A path without a grant does not fail the write; the draft is stored with a null path. The
    // new header replaces the old one as a whole, so neither the earlier path nor the earlier hash
    // survives.
    ASSERT_TRUE(write(here, "ab", "two", {{"path", (docs / "never.hwp").string()}}));
    EXPECT_EQ(read_file(sessions / "ab" / "recovery.hwp"), "two");
    EXPECT_EQ(read_file(sessions / "ab" / "meta.json"),
              R"({"name":"a.hwp","path":null,"draftHash":")" + core::sha256_hex("two") + "\"}");
    ASSERT_TRUE(write(here, "cd", "x", {{"path", granted.string()}}));
    EXPECT_NE(read_file(sessions / "cd" / "meta.json").find(granted.string()), std::string::npos);

    // A normal write to a cloud draft this process owns goes to its snapshot.
    here.forget("ab");
    fs::create_directories(data / "cloud-recovery" / "ef");
    write_file(data / "cloud-recovery" / "ef" / "cloud-owner", "a");
    write_file(data / "cloud-recovery" / "ef" / "meta.json", "{}");
    write_file(data / "cloud-recovery" / "ef" / "recovery.hwp", "old");
    // Ownership has to come first: without the lock the write would be a write to a draft this
    // copy does not hold.
    ASSERT_TRUE(here.reserve(data / "cloud-recovery" / "ef", "ef"));
    ASSERT_TRUE(write(here, "ef", "new"));
    // The old pair is gone and one snapshot holds header and document together. The owner file
    // remains, so the draft still belongs to its account.
    EXPECT_EQ(names_in(data / "cloud-recovery" / "ef"),
              (std::set<std::string>{"cloud-owner", "owner.lock", "snapshot"}));
    EXPECT_EQ(text_of(read_snapshot(data / "cloud-recovery" / "ef")->document()), "new");
}

TEST_F(Recovery, ReloadAndQuitEndWritingAndDeleteOnlyWrittenDrafts) {
    // Sets up three kinds of draft: "01" left by the other copy, "ab" written and still held here,
    // and "cd" written here but released. A reload may delete just the second.
    ASSERT_TRUE(write(there, "01", "theirs"));
    there.forget("01");  // a leftover of another process
    ASSERT_TRUE(write(here, "ab", "mine"));
    ASSERT_TRUE(write(here, "cd", "kept"));
    here.forget("cd");  // released: a leftover, not deleted by a reload

    ASSERT_TRUE(prepare_window_reload(here));
    EXPECT_FALSE(fs::exists(sessions / "ab"));
    // After the reload begins, writes are refused with their own text, while a second reload and a
    // claim get the general one.
    EXPECT_EQ(write(here, "ef", "x").error().message, kWritingOffText);
    EXPECT_EQ(prepare_window_reload(here).error().message, kChanged);
    EXPECT_EQ(claim_recovery_draft(here, "ab").error().message, kChanged);

    // Ends the reload state: the next write is accepted again. After delete_written the same call
    // does not have that effect, as the last line of this test shows.
    here.forget_written();
    ASSERT_TRUE(write(here, "ef", "x"));
    auto seen = ids(here);
    // Sorted because the order in which a directory is read is not defined. The new draft "ef" is
    // absent from the result because this copy holds it.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"01", "cd"}));

    // The quitting path: it deletes what this copy has written and turns writing off for good, so
    // the forget_written that follows no longer brings it back.
    here.delete_written();
    EXPECT_FALSE(fs::exists(sessions / "ef"));
    EXPECT_TRUE(fs::exists(sessions / "01"));
    EXPECT_TRUE(fs::exists(sessions / "cd"));
    here.forget_written();
    EXPECT_EQ(write(here, "0e", "x").error().message, kWritingOffText);
}

TEST_F(Recovery, ReadClaimReleaseAndDeleteFollowOwnership) {
    ASSERT_TRUE(write(there, "ab", "doc"));
    there.forget("ab");
    std::string v = version(here, "ab");

    // A draft that is not held yet can be read only by giving the version that was listed. A
    // missing version, one with an extra character and one in capitals are each refused, so the
    // comparison is exact and case-sensitive.
    EXPECT_EQ(read_recovery_draft(here, check, "ab", {}, {}).error().message, kChanged);
    EXPECT_EQ(read_recovery_draft(here, check, "ab", v + "0", {}).error().message, kChanged);
    std::string upper = v;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(read_recovery_draft(here, check, "ab", upper, {}).error().message, kChanged);
    // The refused reads above must not leave the lock behind, or the draft would be blocked for
    // the other copy.
    EXPECT_FALSE(here.owns("ab"));
    EXPECT_EQ(claim_recovery_draft(here, "ab").error().message, kChanged);

    // A read with the right version also takes ownership, but does not yet count the draft as
    // written. Until it is claimed, a reload or a quit leaves it on disk.
    auto read = read_recovery_draft(here, check, "ab", v, {});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(text_of(*read), "doc");
    EXPECT_TRUE(here.owns("ab"));
    EXPECT_FALSE(here.written().contains("ab"));
    // Once the draft is held the rule turns around: a read that gives a version is refused, even
    // with the right one, and a read without a version succeeds.
    EXPECT_EQ(read_recovery_draft(here, check, "ab", v, {}).error().message, kChanged);
    EXPECT_TRUE(read_recovery_draft(here, check, "ab", {}, {}));
    // Claiming twice is allowed and has the same result as claiming once. From here on the draft
    // counts as written by this copy.
    EXPECT_TRUE(claim_recovery_draft(here, "ab"));
    EXPECT_TRUE(claim_recovery_draft(here, "ab"));
    EXPECT_TRUE(here.written().contains("ab"));

    // Another copy cannot take or delete it, with or without a version.
    EXPECT_EQ(delete_recovery_draft(there, check, "ab", v, {}).error().message, kChanged);
    EXPECT_EQ(delete_recovery_draft(there, check, "ab", {}, {}).error().message, kChanged);
    EXPECT_TRUE(fs::exists(sessions / "ab" / "recovery.hwp"));

    release_recovery_draft(here, "ab");
    // Releasing an id that was never held is harmless; the call has no result to check.
    release_recovery_draft(here, "0000");
    EXPECT_TRUE(read_recovery_draft(there, check, "ab", v, {}));
    // No version is needed because the read just before made the other copy the owner. Deleting
    // again afterwards also succeeds, so a caller may repeat a delete.
    EXPECT_TRUE(delete_recovery_draft(there, check, "ab", {}, {}));
    EXPECT_FALSE(fs::exists(sessions / "ab"));
    EXPECT_TRUE(delete_recovery_draft(there, check, "ab", {}, {}));
}

TEST_F(Recovery, WhileReloadingOnlyDeleteAndReleaseWork) {
    ASSERT_TRUE(write(there, "ab", "doc"));
    there.forget("ab");
    ASSERT_TRUE(write(there, "cd", "doc"));
    there.forget("cd");
    std::string v = version(here, "ab");
    // Reading takes "cd" without claiming it, so the reload that follows neither deletes it nor
    // releases it. That leaves one held and one unheld draft to try the commands on.
    ASSERT_TRUE(read_recovery_draft(here, check, "cd", version(here, "cd"), {}));
    ASSERT_TRUE(prepare_window_reload(here));
    EXPECT_EQ(read_recovery_draft(here, check, "ab", v, {}).error().message, kChanged);
    EXPECT_EQ(claim_recovery_draft(here, "cd").error().message, kChanged);
    // Deleting a draft that is not held works here with the version listed before the reload
    // began.
    EXPECT_TRUE(delete_recovery_draft(here, check, "ab", v, {}));
    release_recovery_draft(here, "cd");
    EXPECT_FALSE(here.owns("cd"));
    EXPECT_FALSE(fs::exists(sessions / "ab"));
}

TEST_F(Recovery, AccountDraftsAreShownOnlyToTheirSignedInOwner) {
    testing_support::TempDir docs;
    write_file(docs / "a.hwp", "x");
    for (std::string id : {"ab", "cd"}) {
        // The files are laid down directly instead of through a write, so no copy holds either
        // draft and each ownership mark can be placed by hand.
        fs::create_directories(sessions / id);
        write_file(sessions / id / "recovery.hwp", "doc");
    }
    // "ab" belongs to account "a" by its file, "cd" by its header.
    write_file(sessions / "ab" / "cloud-owner", "a");
    write_file(sessions / "ab" / "meta.json",
               core::dump_json({{"name", "a.hwp"}, {"path", (docs / "a.hwp").string()}}));
    write_file(sessions / "cd" / "meta.json",
               core::dump_json(
                   {{"name", "c.hwp"}, {"cloud", {{"owner", "a"}, {"id", "d"}, {"revision", 1}}}}));

    EXPECT_TRUE(ids(here).empty());
    EXPECT_TRUE(ids(here, "b").empty());
    // The two listings above did not show the draft, so they must not have granted its path
    // either. The grant appears after the listing for the right owner.
    EXPECT_FALSE(grants.file(docs / "a.hwp"));
    auto seen = ids(here, "a");
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "cd"}));
    EXPECT_TRUE(grants.file(docs / "a.hwp"));
    // The draft carrying "cloud-owner" moved to the cloud tree on listing.
    EXPECT_TRUE(fs::exists(data / "cloud-recovery" / "ab" / "recovery.hwp"));
    for (const auto& d : listed(here, "a"))
        EXPECT_TRUE(core::dump_json(to_json(d)).ends_with(",\"protected\":true}")) << d.id;

    // Without the account's session nothing of it is shown.
    ASSERT_TRUE(credentials->erase(session.service(), "session"));
    EXPECT_TRUE(ids(here, "a").empty());

    // A read must name the owner, and needs the session.
    EXPECT_EQ(read_recovery_draft(here, check, "ab", "v", {}).error().message, kChanged);
    // The named owner is compared with the draft's before the session is looked at: "b" gets the
    // general refusal, while "a" gets as far as the missing session. The made-up version "v" is
    // not reached in that last case.
    EXPECT_EQ(read_recovery_draft(here, check, "ab", "v", "b").error().message, kChanged);
    EXPECT_EQ(read_recovery_draft(here, check, "ab", "v", "a").error().message, "sign in");
    // For the same wrong owner, delete answers with the sign-in text where the read above gave the
    // general refusal.
    EXPECT_EQ(delete_recovery_draft(here, check, "ab", {}, "b").error().message, "sign in");
}

TEST_F(Recovery, ListedPathsAreGrantedOnlyForRegularDocumentsFromTrustedHeaders) {
    testing_support::TempDir docs;
    write_file(docs / "doc.hwp", "x");
    write_file(docs / "run.sh", "x");
    write_file(docs / "other.hwp", "x");
    // The link points at a document that would itself be granted, so a refusal shows that the link
    // is judged and not its target.
    fs::create_symlink(docs / "doc.hwp", docs / "link.hwp");
    ::mkfifo((docs / "pipe.hwp").c_str(), 0600);
    struct Case {
        std::string id, path;
        bool matching_hash, granted;
    };
    // Each refused row breaks one condition: the extension, a symbolic link, a pipe, a missing
    // file, and a header whose draftHash does not match the stored document.
    const Case cases[] = {
        {"01", "doc.hwp", true, true},   {"02", "run.sh", true, false},
        {"03", "link.hwp", true, false}, {"04", "pipe.hwp", true, false},
        {"05", "gone.hwp", true, false}, {"06", "other.hwp", false, false},
    };
    for (const Case& c : cases) {
        fs::create_directories(sessions / c.id);
        write_file(sessions / c.id / "recovery.hwp", "doc-" + c.id);
        std::string digest = c.matching_hash ? core::sha256_hex("doc-" + c.id) : "0";
        write_file(sessions / c.id / "meta.json",
                   core::dump_json(
                       {{"name", "n"}, {"path", (docs / c.path).string()}, {"draftHash", digest}}));
    }
    for (const auto& d : listed(here)) {
        // The ids are the row numbers written from 01, so "03" becomes index 2. Rows have to stay
        // in order and without gaps for this lookup to hold.
        const Case& c = cases[std::stoi(d.id) - 1];
        // The path is listed in every case, granted or not. Showing a path and allowing access to
        // it are separate decisions.
        EXPECT_EQ(d.path, (docs / c.path).string()) << c.id;
        EXPECT_EQ(grants.file(*d.path), c.granted) << c.id;
    }
}

TEST_F(Recovery, TrustRulesDecideWhatAListedDraftShows) {
    std::string doc = "document";
    std::string digest = core::sha256_hex(doc);
    core::Json cloud = {{"owner", "a"}, {"id", "d"}, {"revision", 3}};
    struct Case {
        std::string id;
        core::Json meta;  // null: no meta.json
        // The start of the listed JSON. It stops early because the save time differs on each run,
        // but it reaches the next key, so a field that should have been withheld would break the
        // match.
        std::string shown;
    };
    // A matching draftHash lets the hash through (01) and a wrong one withholds it while name and
    // path stay (02). A backup copy keeps its hash without a draftHash (03). A missing header
    // (04), a retry without a draftHash (05) and an unreadable header (06) fall back to the
    // default name. "notes" is not a hex id but is still listed.
    const Case cases[] = {
        {"01",
         {{"name", "n"}, {"hash", "h"}, {"draftHash", digest}},
         R"({"id":"01","name":"n","path":null,"hash":"h")"},
        {"02",
         {{"name", "n"}, {"path", "/p.hwp"}, {"hash", "h"}, {"draftHash", "other"}},
         R"({"id":"02","name":"n","path":"/p.hwp","savedAt")"},
        {"03",
         {{"name", "n"}, {"hash", "h"}, {"backupCopy", true}},
         R"({"id":"03","name":"n","path":null,"hash":"h","backupCopy":true,"savedAt")"},
        {"04", nullptr, R"({"id":"04","name":"복구한 문서.hwp","path":null,"savedAt")"},
        {"05",
         {{"name", "n"}, {"cloudRetry", true}, {"cloud", cloud}},
         R"({"id":"05","name":"복구한 문서.hwp","path":null,"savedAt")"},
        {"06",
         {{"name", "n"}, {"cloudRetry", nullptr}},
         R"({"id":"06","name":"복구한 문서.hwp","path":null,"savedAt")"},
        {"notes", {{"name", "n"}}, R"({"id":"notes","name":"n","path":null,"savedAt")"},
    };
    for (const Case& c : cases) {
        fs::create_directories(sessions / c.id);
        write_file(sessions / c.id / "recovery.hwp", doc);
        if (!c.meta.is_null()) write_file(sessions / c.id / "meta.json", core::dump_json(c.meta));
    }
    fs::create_directories(sessions / "07");  // no document: never listed
    // A plain file among the draft folders must be passed over without failing the listing.
    write_file(sessions / "file", "x");

    // Owner "a" is named because draft 05 belongs to that account; without it the count below
    // would be one short.
    auto all = listed(here, "a");
    ASSERT_EQ(all.size(), std::size(cases));
    for (const auto& d : all) {
        const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                      [&](const Case& x) { return x.id == d.id; });
        std::string json = core::dump_json(to_json(d));
        EXPECT_TRUE(json.starts_with(c.shown)) << json;
        // The version is taken over the header text as stored, whether or not the header was
        // believed. A missing header counts as empty text, so draft 04 hashes the document digest
        // alone.
        EXPECT_EQ(d.version,
                  core::sha256_hex(digest + (c.meta.is_null() ? "" : core::dump_json(c.meta))));
        auto ms = d.saved_at;
        EXPECT_EQ(ms, std::floor(ms));
    }
    // The anonymous cloud retry still belongs to its account: hidden without it.
    auto anonymous = ids(here);
    EXPECT_EQ(std::count(anonymous.begin(), anonymous.end(), "05"), 0);
}

TEST_F(Recovery, CloudRetriesAreCheckedBeforeAnythingIsWritten) {
    // 64 hex digits in capitals are accepted as a base hash, as the successful write below shows;
    // 63 digits are refused.
    std::string hash(64, 'A');
    core::Json cloud = {{"owner", "a"}, {"id", "d1"}, {"revision", 0}};
    core::Json retry = {{"cloudRetry", true}, {"cloud", cloud}, {"hash", hash}};
    // 50 MiB, that is 50 * 1024 * 1024 bytes. A document of this size is still accepted and one
    // byte more is refused.
    const std::size_t limit = 52'428'800;
    struct Case {
        std::string name;
        core::Json extra;
        std::size_t size;
        std::string error;
    };
    // Copies the valid retry and replaces the given keys, so each case differs from an accepted
    // request in one point. A nested object such as cloud is replaced as a whole and has to be
    // given with all its fields.
    auto with = [&](core::Json change) {
        core::Json out = retry;
        for (auto& [k, v] : change.items()) out[k] = v;
        return out;
    };
    const Case cases[] = {
        {"empty", retry, 0, std::string(kRetryTooLargeText)},
        {"one byte over", retry, limit + 1, std::string(kRetryTooLargeText)},
        {"no cloud", with({{"cloud", nullptr}}), 3, std::string(kNoRevisionText)},
        {"negative revision", with({{"cloud", {{"owner", "a"}, {"id", "d1"}, {"revision", -1}}}}),
         3, std::string(kNoRevisionText)},
        {"short hash", with({{"hash", std::string(63, 'a')}}), 3, std::string(kNoBaseHashText)},
        {"with a path", with({{"path", "/x.hwp"}}), 3, std::string(kNoBaseHashText)},
        {"other account", with({{"cloud", {{"owner", "b"}, {"id", "d1"}, {"revision", 0}}}}), 3,
         "account changed"},
    };
    for (const Case& c : cases) {
        auto result = write(here, "ab", std::string(c.size, 'x'), c.extra);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.error) << c.name;
        // Neither tree may hold a folder after a refusal. This also keeps the cases independent,
        // as they all use the id "ab".
        EXPECT_FALSE(fs::exists(sessions / "ab")) << c.name;
        EXPECT_FALSE(fs::exists(data / "cloud-recovery" / "ab")) << c.name;
    }

    ASSERT_TRUE(write(here, "ab", std::string(limit, 'x'), retry));
    fs::path folder = data / "cloud-recovery" / "ab";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"cloud-owner", "owner.lock", "snapshot"}));
    EXPECT_EQ(read_file(folder / "cloud-owner"), "a");
    // A retry is held by this copy but does not count as written, so the delete_written below
    // leaves its snapshot in place. Content waiting for the cloud outlives a quit.
    EXPECT_TRUE(here.owns("ab"));
    EXPECT_FALSE(here.written().contains("ab"));
    here.delete_written();
    EXPECT_TRUE(fs::exists(folder / "snapshot"));

    // A document deleted on this device takes no retry.
    fs::create_directories(sessions);
    // The marker's name carries all its information, so an empty file is enough.
    write_file(deleted_marker(sessions, "a", "d2"), "");
    // The delete_written above ended writing for the first Drafts. A new one is needed so that the
    // marker is the reason for the refusal.
    Drafts fresh{data.path()};
    auto refused =
        write(fresh, "cd", "x", with({{"cloud", {{"owner", "a"}, {"id", "d2"}, {"revision", 0}}}}));
    EXPECT_EQ(refused.error().message, kDeletedHereText);
    EXPECT_FALSE(fs::exists(data / "cloud-recovery" / "cd"));
}

TEST_F(Recovery, RefusedContentIsKeptOnceAsAnUnownedRetry) {
    core::Bytes content = bytes_of("refused");
    ASSERT_TRUE(retain_cloud_retry(here, sessions, "a", "d1", "0fe1", "n.hwp", content));
    fs::path folder = data / "cloud-recovery" / "0fe1";
    // The content is stored without keeping the lock, so either copy can pick it up as a leftover.
    // Compare a retry sent through the write command, which stays held.
    EXPECT_FALSE(here.owns("0fe1"));
    EXPECT_FALSE(there.locked_elsewhere(folder, "0fe1"));
    auto snapshot = read_snapshot(folder);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(
        snapshot->header,
        R"({"name":"n.hwp","path":null,"cloud":{"owner":"a","id":"d1","revision":0},"cloudRetry":true,"draftHash":")" +
            core::sha256_hex("refused") + "\"}");

    // The same bytes again write nothing, even while another copy owns it.
    auto before = testing_support::tree_snapshot(data.path() / "cloud-recovery");
    ASSERT_TRUE(there.reserve(folder, "0fe1"));
    EXPECT_TRUE(retain_cloud_retry(here, sessions, "a", "d1", "0fe1", "n.hwp", content));
    EXPECT_EQ(testing_support::tree_snapshot(data.path() / "cloud-recovery"), before);
    // Different bytes do need a write, and the other copy holds the draft, so the call is refused
    // instead of replacing what is there.
    EXPECT_EQ(retain_cloud_retry(here, sessions, "a", "d1", "0fe1", "n.hwp", bytes_of("new"))
                  .error()
                  .message,
              kChanged);

    // Content of a document deleted here is dropped.
    write_file(deleted_marker(sessions, "a", "d2"), "");
    // Dropping the content counts as success; the caller learns nothing from the result, so the
    // test looks for the folder instead.
    EXPECT_TRUE(retain_cloud_retry(here, sessions, "a", "d2", "0fe2", "n.hwp", content));
    EXPECT_FALSE(fs::exists(data / "cloud-recovery" / "0fe2"));
    EXPECT_EQ(
        retain_cloud_retry(here, sessions, "a", "d1", "x/y", "n.hwp", content).error().message,
        kBadIdText);

    // While the page reloads nothing is kept.
    ASSERT_TRUE(prepare_window_reload(here));
    EXPECT_EQ(
        retain_cloud_retry(here, sessions, "a", "d1", "0fe3", "n.hwp", content).error().message,
        kWritingOffText);
}

TEST_F(Recovery, TheWriteCommandTakesOnlyARawBody) {
    ipc::Registry registry;
    // The commands get the fixture's own store, session and grants, so what one request writes the
    // next can read.
    register_commands(registry, {here, session, grants});
    core::TaskPool tasks({.name = "task", .max_threads = 2});
    ipc::Dispatcher dispatcher(registry, tasks);
    ipc::Request request;
    request.name = "write_recovery_draft";
    // A JSON payload reaches the command and is turned down there; the refusal arrives as the
    // answer's JSON text.
    request.payload = core::Json::object();
    auto answer = testing_support::dispatch_and_wait(dispatcher, std::move(request));
    EXPECT_EQ(answer.json, std::string(kNotRawText));

    ipc::Request raw;
    raw.name = "write_recovery_draft";
    raw.payload = body_of(header_of("ab"), "doc");
    EXPECT_FALSE(testing_support::dispatch_and_wait(dispatcher, std::move(raw)).is_error());
    ipc::Request read;
    read.name = "read_recovery_draft";
    // Neither version nor owner is needed because the write just before left this copy holding
    // "ab".
    read.payload = core::Json{{"id", "ab"}};
    auto bytes = testing_support::dispatch_and_wait(dispatcher, std::move(read));
    // The document comes back as raw bytes and not as JSON, the same way it went in.
    EXPECT_EQ(bytes.kind, ipc::Answer::Kind::raw);
    EXPECT_EQ(text_of(bytes.bytes), "doc");
}
