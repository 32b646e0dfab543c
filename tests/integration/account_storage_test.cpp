// Sync files and share links against the fake backend and the fake object
// storage, through the dispatcher as the page calls them.
#include <cstring>
#include <future>
#include <thread>

#include "account/storage.hpp"
#include "account_harness.hpp"
#include "core/crypto.hpp"
#include "fake_storage.hpp"

namespace {

using account_testing::Harness;
using core::Json;
using fake_backend::Reply;

// Builds the raw body of the upload commands: four bytes of header length, the JSON header, then
// the content. The length is copied in the machine's byte order. The 25-byte header
// {"name":"a","owner":"u1"} with 5 bytes of content makes 34 bytes. The content has no length of
// its own; it is whatever follows the header.
core::Bytes frame(std::string_view header, std::string_view content) {
    core::Bytes out(4);
    auto length = static_cast<std::uint32_t>(header.size());
    std::memcpy(out.data(), &length, 4);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// For tests where only the size counts: the content is that many filler bytes.
core::Bytes frame(std::string_view header, std::size_t content_size) {
    return frame(header, std::string(content_size, 'c'));
}

// Points the account module's storage settings at the fake object storage, so that a command runs
// its whole course: the backend hands out an address, the bytes go to or from storage, and the
// backend is told of completion. Tests script one side or both and then compare the command's
// answer with what each fake recorded. Those records build up over a whole test, so loops work
// with running totals or differences.
class Storage : public Harness {
  protected:
    Storage() {
        // Storage addresses are accepted by host suffix; an address elsewhere is refused before
        // any request is made.
        module.storage.suffix = fake_storage::kHostSuffix;
        module.storage.loopback_port = storage.port();
        module.storage.ca_file = storage.ca_file();
        // Shortens the pauses between repeated attempts, so tests that provoke retries stay quick.
        module.storage.retry_unit = std::chrono::milliseconds(50);
    }

    // Sends bytes as the payload where call() sends JSON; the upload commands insist on the raw
    // form.
    ipc::Answer call_raw(const std::string& name, core::Bytes body) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(body);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    std::string run_raw(const std::string& name, core::Bytes body) {
        return text(call_raw(name, std::move(body)));
    }

    // Describes a transfer for this content. A size below zero stands for the content's real
    // length, so a mismatch is made by passing another number, and a truly negative size has to be
    // built by hand. The ready flag says the file is already stored and nothing needs to move.
    static Reply transfer(const std::string& content, const std::string& url, bool ready = false,
                          std::int64_t size = -1) {
        account::pb::SyncFileTransfer t;
        t.set_url(url);
        t.set_sha256(core::sha256_hex(content));
        t.set_size(size >= 0 ? size : static_cast<std::int64_t>(content.size()));
        t.set_ready(ready);
        return Reply::of(t);
    }
    static std::string err(int status, const std::string& message) {
        return core::dump_json(Json{{"err", {{"status", status}, {"message", message}}}});
    }
    // Returns the serialized requests, so they can be compared byte for byte with the prepare
    // request.
    std::vector<std::string> complete_requests() {
        std::vector<std::string> out;
        for (const auto& c : server.calls("CompleteSyncFile")) out.push_back(c.requests.at(0));
        return out;
    }

    fake_storage::FakeStorage storage;
    const std::string header = R"({"owner":"u1","id":"f1","name":"doc.hwp"})";
};

// Polls every 10 ms, for about 10 s at most. The condition is evaluated once more for the return
// value, so it has to stay true once it has become true.
template <class F>
bool wait_until(F done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST_F(Storage, UploadPutsOnceThenCompletesWithThePreparedValues) {
    store("t1");
    server.script("PrepareSyncFile", transfer("hello", storage.url("k/1")));
    server.set_default("CompleteSyncFile", Reply::of(account::pb::Empty{}));
    EXPECT_EQ(run_raw("sync_file_upload", frame(header, "hello")), R"({"ok":null})");

    auto puts = storage.requests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].body, "hello");
    // This condition lets the PUT create an object but not replace one; storage answers 412 when
    // the key is taken.
    EXPECT_EQ(puts[0].header("if-none-match"), "*");
    EXPECT_FALSE(puts[0].header("expect"));
    auto prepared = server.calls("PrepareSyncFile").at(0).requests.at(0);
    // Completion repeats the prepare request byte for byte, so the fields checked below hold for
    // both.
    ASSERT_EQ(complete_requests(), std::vector<std::string>{prepared});
    account::pb::SyncFileRequest sent;
    ASSERT_TRUE(sent.ParseFromString(prepared));
    EXPECT_EQ(sent.owner() + sent.id() + sent.name(), "u1f1doc.hwp");
    EXPECT_EQ(sent.sha256(), core::sha256_hex(std::string("hello")));
    EXPECT_EQ(sent.size(), 5);
}

TEST_F(Storage, UploadOutcomesByStorageAnswer) {
    struct Case {
        const char* what;
        std::optional<int> status;  // none: ready, nothing moves
        std::string answer;
        std::size_t completes;
    } cases[] = {
        {"ready", std::nullopt, R"({"ok":null})", 0},
        {"412 already there", 412, R"({"ok":null})", 1},
        {"301", 301, err(503, "reference upload failed"), 0},
        {"500", 500, err(503, "reference upload failed"), 0},
    };
    store("t1");
    server.set_default("CompleteSyncFile", Reply::of(account::pb::Empty{}));
    // Running totals, because the fakes keep their records across cases. After the four cases the
    // PUTs stand at 0, 1, 2, 3 and the completions at 0, 1, 1, 1: the 412 counts as success, since
    // the object is already there.
    std::size_t puts = 0, completes = 0;
    for (const auto& c : cases) {
        // A case without a status marks the transfer as ready, which is why no storage answer is
        // scripted for it.
        server.script("PrepareSyncFile", transfer("abc", storage.url("k/2"), !c.status));
        if (c.status)
            storage.script({.status = *c.status,
                            .headers = {{"Location", "https://b.storage.test/elsewhere"}}});
        EXPECT_EQ(run_raw("sync_file_upload", frame(header, "abc")), c.answer) << c.what;
        puts += c.status.has_value();
        completes += c.completes;
        // One PUT for each scripted status also proves that the 301 was not followed and the 500
        // was not tried again.
        EXPECT_EQ(storage.requests().size(), puts) << c.what;
        EXPECT_EQ(server.calls("CompleteSyncFile").size(), completes) << c.what;
    }
}

TEST_F(Storage, UploadRefusesMismatchedMetadataAndForeignAddresses) {
    store("t1");
    // Declares 4 bytes for a 3-byte file. The transfer is marked ready, so the metadata is checked
    // even when nothing would be uploaded.
    server.script("PrepareSyncFile", transfer("abc", storage.url("k"), true, 4));
    EXPECT_EQ(run_raw("sync_file_upload", frame(header, "abc")),
              err(502, "reference metadata mismatch"));
    server.script("PrepareSyncFile", transfer("abc", "https://evil.example/k"));
    EXPECT_EQ(run_raw("sync_file_upload", frame(header, "abc")), err(502, "invalid storage URL"));
    EXPECT_TRUE(storage.requests().empty());
    EXPECT_TRUE(server.calls("CompleteSyncFile").empty());
}

TEST_F(Storage, DownloadChecksSizeAndDigest) {
    store("t1");
    const std::string content = "0123456789";
    // The digest is that of the full ten bytes in each case; only the stored bytes and the
    // declared size change. Eleven bytes against a declared 10 fail on size. Nine bytes get past
    // the size check and fail on the digest. A declared 52'428'801, one byte over 50 MiB, or a
    // negative size is refused without asking storage.
    struct Case {
        const char* what;
        std::string stored;
        std::int64_t declared;
        std::string answer;
        bool storage_asked;
    } cases[] = {
        {"exact", content, 10, "raw:0123456789", true},
        {"one byte long", content + "!", 10, err(502, "reference size mismatch"), true},
        {"one byte short", content.substr(0, 9), 10, err(502, "reference checksum mismatch"), true},
        {"above the policy", content, 52'428'801, err(502, "invalid reference size"), false},
        {"negative", content, -1, err(502, "invalid reference size"), false},
    };
    for (const auto& c : cases) {
        storage.put("obj", c.stored);
        account::pb::SyncFileTransfer t;
        t.set_url(storage.url("obj"));
        t.set_sha256(core::sha256_hex(content));
        t.set_size(c.declared);
        server.script("GetSyncFile", Reply::of(t));
        const auto before = storage.requests().size();
        auto a = call("sync_file_download", {{"id", "f1"}, {"owner", "u1"}});
        // A downloaded file arrives as bytes and not as JSON; the prefix keeps it apart from an
        // error text.
        std::string got =
            a.is_error() ? text(a) : "raw:" + std::string(a.bytes.begin(), a.bytes.end());
        EXPECT_EQ(got, c.answer) << c.what;
        EXPECT_EQ(storage.requests().size() - before, c.storage_asked ? 1u : 0u) << c.what;
    }
}

TEST_F(Storage, DownloadFollowsNoRedirectAndFailsOnErrors) {
    store("t1");
    storage.put("target", "abc");
    server.set_default("GetSyncFile", transfer("abc", storage.url("moved")));
    // The redirect's own body is as long as the expected file, so only the digest can reject it.
    // Had the redirect been followed, "abc" would have arrived and the download would have
    // succeeded.
    storage.script(
        {.status = 302, .body = "xyz", .headers = {{"Location", storage.url("target")}}});
    EXPECT_EQ(run("sync_file_download", {{"id", "f1"}, {"owner", "u1"}}),
              err(502, "reference checksum mismatch"));
    // An error answer fails the download, also when its page is longer than
    // the document.
    for (std::string page : {"", "<html>not found, and longer than three bytes</html>"}) {
        // The long page exceeds the declared three bytes, yet the answer must be the 503 of a
        // failed download and not the 502 of a size mismatch.
        storage.script({.status = 404, .body = page});
        EXPECT_EQ(run("sync_file_download", {{"id", "f1"}, {"owner", "u1"}}),
                  err(503, "reference download failed"))
            << page;
    }
    // Three downloads made three requests, so none was repeated or redirected.
    ASSERT_EQ(storage.requests().size(), 3u);
    EXPECT_EQ(storage.requests()[0].path, "/moved");
}

TEST_F(Storage, SizeComesBeforeTheSessionAndSignedOutCallsNothing) {
    // One byte over 50 MiB is refused for its size although nobody is signed in; exactly 50 MiB
    // passes that check and fails on the missing session.
    EXPECT_EQ(run_raw("sync_file_upload", frame(header, 52'428'801)),
              err(413, "file is too large"));
    EXPECT_EQ(run_raw("sync_file_upload", frame(header, 52'428'800)), err(401, "sign in"));
    // JSON arguments where a raw frame is expected.
    EXPECT_EQ(run("sync_file_upload", {{"owner", "u1"}}), err(400, "file frame required"));
    EXPECT_EQ(run("sync_file_download", {{"id", "f1"}, {"owner", "u1"}}), err(401, "sign in"));
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(Storage, SignOutDuringAStalledUploadStopsItWithAccountChanged) {
    store("t1");
    server.script("PrepareSyncFile", transfer("abc", storage.url("k/3")));
    // Storage takes the request but does not answer, so only the stop token can end the transfer.
    storage.script({.stall = true});
    std::promise<core::Status> result;
    std::jthread upload([&] {
        // Calls the guard directly instead of going through the dispatcher. The guard supplies the
        // stop token and turns a session change into its own error, which the promise carries back
        // to the test.
        result.set_value(account::backup_transfer(module.session, {}, [&](std::stop_token stop) {
            return account::upload_file(
                module, "u1", "f1", "n", "t1",
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3),
                stop);
        }));
    });
    // The sign-out must find the upload in progress, so the test waits until storage has seen the
    // request.
    ASSERT_TRUE(wait_until([&] { return storage.requests().size() == 1; }));
    EXPECT_EQ(run("account_sign_out", {{"owner", ""}}), R"({"ok":null})");
    auto done = result.get_future().get();
    ASSERT_FALSE(done);
    // The guard's 409 has to win over the 503 that an interrupted upload would otherwise give.
    EXPECT_EQ(done.error().status, 409);
    EXPECT_EQ(done.error().message, "account changed");
    // The connection itself must close; answering the caller while the transfer ran on would not
    // be enough.
    EXPECT_TRUE(storage.wait_closed());
    EXPECT_TRUE(server.calls("CompleteSyncFile").empty());
}

TEST_F(Storage, GuardAnswersATransferThatEndsBeforeTheFirstTick) {
    // Work that returns at once gets its result through unchanged. The guard takes the result type
    // from the work: a Result<int> here, a Status in the upload above.
    auto answer = account::backup_transfer(module.session, {},
                                           [](std::stop_token) { return core::Result<int>(7); });
    EXPECT_EQ(answer, 7);
}

account::pb::Share share(const std::string& id) {
    account::pb::Share s;
    s.set_id(id);
    s.set_url("https://share.example/" + id);
    s.set_name("a");
    return s;
}

TEST_F(Storage, ShareRoadDependsOnTheEncodedRequestSize) {
    sign_in_as("u1");
    server.set_default("CreateShare", Reply::of(share("inline")));
    // The lambda is called on the spot, so the reply is built once and reused as the default.
    server.set_default("PrepareShareUpload", [&] {
        account::pb::ShareUpload u;
        u.set_id("up1");
        u.set_url(storage.url("share/1"));
        return Reply::of(u);
    }());
    server.set_default("CompleteShareUpload", Reply::of(share("stored")));
    const std::string h = R"({"name":"a","owner":"u1"})";
    // The content is 8 bytes short of 32 MiB (33'554'432), which leaves room for the rest of the
    // encoded request. This is the largest content sent inline with this header; one byte more
    // takes the road through storage.
    auto created = run_raw("share_create", frame(h, 33'554'424));
    EXPECT_NE(created.find(R"("id":"inline")"), std::string::npos) << created;
    created = run_raw("share_create", frame(h, 33'554'425));
    EXPECT_NE(created.find(R"("id":"stored")"), std::string::npos) << created;
    EXPECT_EQ(server.calls("CreateShare").size(), 1u);
    ASSERT_EQ(storage.requests().size(), 1u);
    // Storage receives the bare content, without the frame's length and header.
    EXPECT_EQ(storage.requests()[0].body.size(), 33'554'425u);
    EXPECT_EQ(storage.requests()[0].header("if-none-match"), "*");
}

TEST_F(Storage, ShareCompletionIsRepeatedOnlyForPassingFaults) {
    sign_in_as("u1");
    account::pb::ShareUpload u;
    u.set_id("up1");
    u.set_url(storage.url("share/2"));
    server.set_default("PrepareShareUpload", Reply::of(u));
    // One byte above the inline size, so each run here goes through storage and completion.
    const auto big = frame(R"({"name":"a","owner":"u1"})", 33'554'425);

    // Status 14 is UNAVAILABLE, a passing fault: two failures and one success make three calls.
    server.script("CompleteShareUpload", Reply::status(14, "down"));
    server.script("CompleteShareUpload", Reply::status(14, "down"));
    server.script("CompleteShareUpload", Reply::of(share("s1")));
    auto created = run_raw("share_create", big);
    EXPECT_NE(created.find(R"("id":"s1")"), std::string::npos) << created;
    EXPECT_EQ(server.calls("CompleteShareUpload").size(), 3u);

    // Status 5, NOT_FOUND, is final. It is answered as 404 after a single call, which brings the
    // total to four.
    server.script("CompleteShareUpload", Reply::status(5, "no such upload"));
    EXPECT_NE(
        run_raw("share_create", big).find(R"({"err":{"status":404,"message":"no such upload")"),
        std::string::npos);
    EXPECT_EQ(server.calls("CompleteShareUpload").size(), 4u);

    // A refused PUT ends the command before completion, so the total stays at four.
    storage.script({.status = 403});
    EXPECT_EQ(run_raw("share_create", big), err(503, "share upload failed"));
    EXPECT_EQ(server.calls("CompleteShareUpload").size(), 4u);
}

TEST_F(Storage, ShareListDeleteAndPassword) {
    sign_in_as("u1");
    account::pb::ShareList list;
    *list.add_shares() = share("s1");
    server.script("ListShares", Reply::of(list));
    // An empty list has to reach the page as an empty array, not as null.
    server.script("ListShares", Reply::of(account::pb::ShareList{}));
    server.set_default("DeleteShare", Reply::of(account::pb::Empty{}));
    server.set_default("SetSharePassword", Reply::of(account::pb::Empty{}));
    EXPECT_NE(run("share_list", {{"owner", "u1"}}).find(R"("id":"s1")"), std::string::npos);
    EXPECT_EQ(run("share_list", {{"owner", "u1"}}), R"({"ok":[]})");
    EXPECT_EQ(run("share_delete", {{"owner", "u1"}, {"id", "s1"}}), R"({"ok":null})");
    // An empty password is passed on and not refused.
    EXPECT_EQ(run("share_set_password", {{"owner", "u1"}, {"id", "s1"}, {"password", ""}}),
              R"({"ok":null})");
    account::pb::SetSharePasswordRequest sent;
    ASSERT_TRUE(sent.ParseFromString(server.calls("SetSharePassword").at(0).requests.at(0)));
    EXPECT_EQ(sent.id(), "s1");
    // The signed-in account is u1, so a request made for u2 is turned away.
    EXPECT_EQ(run("share_list", {{"owner", "u2"}}), err(409, "account changed"));
}

}  // namespace
