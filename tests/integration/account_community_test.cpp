// The community form library against the fake backend over TLS on loopback,
// through the dispatcher as the page calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "account/community.hpp"
#include "account_harness.hpp"

namespace {

namespace pb = account::pb;
using account_testing::Harness;
using core::Json;
using fake_backend::Reply;

// `grpc` is the status name, present when the failure came from a gRPC status, as in err(404,
// "http 404: gone", "NotFound"). Failures raised without one have no such key, and the whole-text
// comparison notices the difference.
std::string err(int status, const std::string& message, const char* grpc = nullptr) {
    Json e{{"status", status}, {"message", message}};
    if (grpc) e["grpc"] = grpc;
    return core::dump_json(Json{{"err", e}});
}

// `kBad` is the answer to an upload frame that fails its checks, `kIncomplete` the answer to a
// received form whose parts do not add up or stop coming. Neither has a `grpc` key.
const std::string kBad = err(400, std::string(account::kBadUploadText));
const std::string kIncomplete = err(502, std::string(account::kIncompleteFormText));

// Builds an upload body: four bytes of header length, the header, the form file as 'F' bytes, then
// the preview as 'P' bytes. `length` overrides the true header length so that a case can write a
// prefix that does not match the body.
core::Bytes frame(std::string_view header, std::size_t file, std::size_t preview,
                  std::optional<std::uint32_t> length = std::nullopt) {
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(header.size()));
    // The length is little-endian, so 4,096 becomes the bytes 00 10 00 00. The shift binds tighter
    // than `&`, so each byte is shifted down first and masked afterwards.
    std::string out{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24)};
    out.append(header);
    out.append(file, 'F');
    out.append(preview, 'P');
    return core::Bytes(out.begin(), out.end());
}

// `extra` is placed just before the closing brace and therefore has to bring its own leading
// comma. The name is not ASCII, so the header's length in bytes is larger than its count of
// characters.
std::string header(std::uint64_t preview_size, const std::string& extra = "") {
    return R"({"owner":"u1","id":"","name":"양식","category":"c","description":"d",)"
           R"("agreed":true,"previewSize":)" +
           std::to_string(preview_size) + R"(,"replaces":"")" + extra + "}";
}

// `text` with its first `from` replaced by `to`.
std::string changed(std::string text, std::string_view from, std::string_view to) {
    // If `from` does not occur, `find` gives npos and `replace` throws std::out_of_range, so a
    // mistyped case fails loudly instead of testing an unchanged header.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Each pair is the number of data bytes in a part and the total size that part claims. The two are
// independent, which lets a case claim a total that the data does not reach or that changes
// midway.
Reply parts(std::vector<std::pair<std::size_t, std::int64_t>> sizes, char fill = 'x') {
    Reply r;
    for (auto [length, size] : sizes) {
        pb::CommunityFilePart p;
        p.set_data(std::string(length, fill));
        p.set_size(size);
        r.messages.push_back(p.SerializeAsString());
    }
    return r;
}

class Community : public Harness {
  protected:
    // One second keeps the stall test short, while still leaving room for the 300 ms gaps of the
    // slow stream that must succeed.
    Community() { module.form_stall_limit = std::chrono::milliseconds(1000); }

    // Uploads are not JSON arguments, so this skips the harness's `call` and hands the payload to
    // the dispatcher as it is, waiting for the answer in the same way.
    ipc::Answer call_raw(ipc::Payload body, const std::string& name = "community_upload") {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(body);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    std::string run_raw(const std::string& name, ipc::Payload body) {
        return text(call_raw(std::move(body), name));
    }
    // The answer's bytes as "raw:<text>", or the failure.
    std::string receive(std::uint32_t channel = 7) {
        // The progress argument is the text "__CHANNEL__:" followed by a number, and the frames
        // sent back are looked up under that number. A test that receives more than once uses
        // separate channels to keep the frames apart.
        auto a =
            call("community_receive", {{"owner", "u1"},
                                       {"id", "form"},
                                       {"progress", "__CHANNEL__:" + std::to_string(channel)}});
        // A raw answer is reduced to its byte count, such as "raw:10000 bytes", so it can be
        // compared with error text through one string.
        if (a.kind == ipc::Answer::Kind::raw)
            return "raw:" + std::to_string(a.bytes.size()) + " bytes";
        return text(a);
    }
};

TEST_F(Community, BrowsingWithoutAnOwnerNeedsNoSession) {
    pb::CommunityFormList list;
    list.add_forms()->set_id("f1");
    list.set_cursor("c2");
    server.set_default("ListCommunityForms", Reply::of(list));
    pb::CommunityPreview picture;
    // The explicit length keeps the trailing zero byte, which a plain C string would lose, so the
    // test shows that the image is handled as bytes and not as text.
    picture.set_image(std::string("\x89PNG\0", 5));
    server.script("GetCommunityPreview", Reply::of(picture));
    server.script("GetCommunityPreview", Reply::of(pb::CommunityPreview{}));
    const Json browse{{"owner", ""},    {"view", "popular"}, {"query", ""},
                      {"category", ""}, {"recent", false},   {"cursor", ""}};

    EXPECT_EQ(run("community_list", browse),
              R"({"ok":{"forms":[{"id":"f1","name":"","category":"","description":"","alias":"",)"
              R"("status":"","detail":"","likes":0,"dislikes":0,"downloads":0,"vote":"",)"
              R"("owned":false,"received":false,"retryHash":""}],"quota":null,"cursor":"c2"}})");
    auto image = call("community_preview", {{"owner", ""}, {"id", "f1"}});
    ASSERT_EQ(image.kind, ipc::Answer::Kind::raw);
    EXPECT_EQ(image.bytes, (core::Bytes{0x89, 'P', 'N', 'G', 0}));
    auto none = call("community_preview", {{"owner", ""}, {"id", "f2"}});
    ASSERT_EQ(none.kind, ipc::Answer::Kind::raw);
    // A form without a picture is an empty raw answer and not an error.
    EXPECT_TRUE(none.bytes.empty());
    // With an empty owner the calls are anonymous, and they also carry no deadline, unlike the
    // signed-in list call in the next test.
    for (const auto& c : server.calls()) {
        EXPECT_TRUE(c.values("authorization").empty()) << c.method;
        EXPECT_FALSE(c.deadline) << c.method;
    }
    // recent false and the empty texts are not sent.
    EXPECT_EQ(server.calls("ListCommunityForms").at(0).requests.at(0),
              std::string("\x0a\x07popular", 9));

    // With an owner while signed out: nothing is sent.
    const auto sent = server.calls().size();
    Json named = browse;
    named["owner"] = "u1";
    // Naming an owner brings the session check back, even for commands that can be used without
    // one.
    EXPECT_EQ(run("community_list", named), err(401, "sign in"));
    EXPECT_EQ(run("community_preview", {{"owner", "u1"}, {"id", "f1"}}), err(401, "sign in"));
    EXPECT_EQ(server.calls().size(), sent);

    // Refused while browsing: the stored token is not the browser's to lose.
    store("t1");
    // Code 16 is UNAUTHENTICATED in gRPC. The call was sent without the token, so the refusal says
    // nothing about it, and t1 must still be stored afterwards.
    server.script("ListCommunityForms", Reply::status(16, "who are you"));
    EXPECT_EQ(run("community_list", browse), err(401, "who are you", "Unauthenticated"));
    EXPECT_EQ(stored(), "t1");
}

TEST_F(Community, SignedInCallsCarryTheSessionAndCheckTheOwner) {
    sign_in_as("u1");
    pb::CommunityForm form;
    form.set_id("f1");
    form.set_likes(3);
    server.set_default("UpdateCommunityForm", Reply::of(form));
    server.set_default("ListCommunityForms", Reply::of(pb::CommunityFormList{}));

    EXPECT_EQ(run("community_list", {{"owner", "u1"},
                                     {"view", ""},
                                     {"query", "q"},
                                     {"category", ""},
                                     {"recent", true},
                                     {"cursor", ""}}),
              R"({"ok":{"forms":[],"quota":null,"cursor":""}})");
    auto list = server.calls("ListCommunityForms").at(0);
    EXPECT_EQ(list.values("authorization"), std::vector<std::string>{"Bearer t1"});
    EXPECT_TRUE(list.deadline);
    // Field 2 holds "q" and field 4 the true flag. The owner is not among the bytes: it serves the
    // session check on this side and is not sent.
    EXPECT_EQ(list.requests.at(0), std::string("\x12\x01q\x20\x01", 5));

    // An action name nobody knows is passed on unchanged, so deciding which actions exist is left
    // to the backend.
    const Json update{{"owner", "u1"}, {"id", "f1"}, {"action", "no-such-action"}, {"value", ""}};
    auto a = call("community_update", update);
    ASSERT_FALSE(a.is_error()) << text(a);
    EXPECT_EQ(a.json["likes"], 3);
    pb::CommunityFormUpdate sent;
    ASSERT_TRUE(sent.ParseFromString(server.calls("UpdateCommunityForm").at(0).requests.at(0)));
    EXPECT_EQ(sent.action(), "no-such-action");

    // An empty owner never passes the session check.
    Json empty = update;
    empty["owner"] = "";
    // An empty owner means anonymous browsing for the list and the preview, but here it is
    // compared with the signed-in account and fails. The count of 1 is the earlier, accepted
    // update.
    EXPECT_EQ(run("community_update", empty), err(409, "account changed"));
    EXPECT_EQ(server.calls("UpdateCommunityForm").size(), 1u);
}

TEST_F(Community, UploadFrameBoundaries) {
    const std::string h = header(0);
    std::string padded = header(1);
    // JSON allows trailing spaces, so padding brings the header to exactly the limit without
    // changing its meaning; the next header is one byte over.
    padded.resize(4096, ' ');
    std::string too_long = header(1);
    too_long.resize(4097, ' ');
    // The file is whatever lies between the header and the last `previewSize` bytes. That is why 5
    // bytes with a preview of 5 leave an empty file, and 8 bytes with a preview of 9 cannot be
    // split at all. The size limits are each tried at the last accepted value and one above. The
    // array form lists the eight header values by position, so seven are too few.
    struct Case {
        const char* what;
        core::Bytes body;
        bool accepted;
    } cases[] = {
        {"header of 4,096 bytes", frame(padded, 1, 1), true},
        {"header of 4,097 bytes", frame(too_long, 1, 1), false},
        {"form file of 1 byte", frame(h, 1, 0), true},
        {"form file of 10,000,000 bytes", frame(h, 10'000'000, 0), true},
        {"form file of 0 bytes", frame(header(5), 0, 5), false},
        {"form file of 10,000,001 bytes", frame(h, 10'000'001, 0), false},
        {"preview of 512,000 bytes", frame(header(512'000), 1, 512'000), true},
        {"preview of 512,001 bytes", frame(header(512'001), 1, 512'001), false},
        {"preview longer than the rest", frame(header(9), 0, 8), false},
        {"3-byte body", core::Bytes{1, 0, 0}, false},
        {"header length past the end", frame(h, 1, 0, static_cast<std::uint32_t>(h.size() + 2)),
         false},
        {"extra key of any type", frame(header(0, R"(,"more":[1,{"x":null}])"), 1, 0), true},
        {"array form", frame(R"(["u1","i","n","c","d",false,0,"r"])", 1, 0), true},
        {"array of seven", frame(R"(["u1","i","n","c","d",false,0])", 1, 0), false},
        {"missing replaces", frame(changed(h, R"(,"replaces":"")", ""), 1, 0), false},
        {"agreed as text", frame(changed(h, "true", R"("true")"), 1, 0), false},
        {"previewSize 1.5", frame(changed(h, R"("previewSize":0)", R"("previewSize":1.5)"), 1, 0),
         false},
        {"previewSize -1", frame(changed(h, R"("previewSize":0)", R"("previewSize":-1)"), 1, 0),
         false},
        {"key given twice", frame(header(0, R"(,"id":"again")"), 1, 0), false},
        {"text after the header", frame(h + " x", 1, 0), false},
        {"header not UTF-8", frame(header(0, ",\"\xff\":1"), 1, 0), false},
    };
    // Signed out: a frame that passes its checks reaches the session check
    // (401); a refused one never gets that far.
    for (const auto& c : cases)
        EXPECT_EQ(run_raw("community_upload", c.body), c.accepted ? err(401, "sign in") : kBad)
            << c.what;
    // Ordinary JSON arguments in place of a frame get the same answer as a broken frame.
    EXPECT_EQ(run("community_upload", {{"owner", "u1"}}), kBad);
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(Community, UploadSendsTheFileAndTheLastBytesAsPreview) {
    sign_in_as("u1");
    pb::CommunityForm form;
    form.set_id("new");
    server.set_default("UploadCommunityForm", Reply::of(form));
    // The frame is built without file or preview bytes, and 13 bytes are added by hand. With a
    // `previewSize` of 3, the last three become the preview "PNG" and the ten before them the file
    // "form-bytes".
    core::Bytes body = frame(header(3), 0, 0);
    for (char c : std::string("form-bytesPNG")) body.push_back(static_cast<std::uint8_t>(c));
    auto a = call_raw(body);
    ASSERT_FALSE(a.is_error()) << text(a);
    EXPECT_EQ(a.json["id"], "new");
    // This second upload has neither preview nor replaced form; its request is checked byte by
    // byte at the end.
    EXPECT_EQ(run_raw("community_upload", frame(header(0), 4, 0)),
              R"({"ok":)" + core::dump_json(a.json) + "}");

    auto uploads = server.calls("UploadCommunityForm");
    ASSERT_EQ(uploads.size(), 2u);
    pb::CommunityUploadRequest sent;
    ASSERT_TRUE(sent.ParseFromString(uploads[0].requests.at(0)));
    EXPECT_EQ(sent.file(), "form-bytes");
    EXPECT_EQ(sent.preview(), "PNG");
    EXPECT_EQ(sent.name(), "양식");
    EXPECT_TRUE(sent.agreed());
    EXPECT_EQ(uploads[0].values("authorization"), std::vector<std::string>{"Bearer t1"});
    // No preview and no replaced form: neither field is written.
    pb::CommunityUploadRequest bare;
    bare.set_name("양식");
    bare.set_category("c");
    bare.set_description("d");
    bare.set_agreed(true);
    bare.set_file("FFFF");
    // Protobuf leaves out unset fields, so equal bytes prove that nothing was written for the
    // empty texts or the missing preview.
    EXPECT_EQ(uploads[1].requests.at(0), bare.SerializeAsString());
}

TEST_F(Community, ReceiveReportsProgressAndAnswersTheFile) {
    sign_in_as("u1");
    server.script("ReceiveCommunityForm", parts({{4000, 10000}, {4000, 10000}, {2000, 10000}}));
    server.script("ReceiveCommunityForm", parts({{10000, 10000}}));
    EXPECT_EQ(receive(7), "raw:10000 bytes");
    // Each part reports the percentage received so far: 4,000 of 10,000 is 40, then 80. The last
    // part would give 100 but is reported as 99, and the answer itself marks the end.
    EXPECT_EQ(frames->of(7), (std::vector<std::string>{"40", "80", "99"}));
    EXPECT_EQ(receive(8), "raw:10000 bytes");
    // A form that arrives in one part reports once, and again as 99.
    EXPECT_EQ(frames->of(8), (std::vector<std::string>{"99"}));
    auto call = server.calls("ReceiveCommunityForm").at(0);
    EXPECT_EQ(call.values("authorization"), std::vector<std::string>{"Bearer t1"});
    EXPECT_TRUE(call.deadline);
}

TEST_F(Community, ReceiveRefusesAFormThatDoesNotAddUp) {
    sign_in_as("u1");
    // The claimed size must stay the same in every part, lie between 1 and 10,000,000, and equal
    // the bytes received at the end: 6,000 + 4,001 is one too many and 9,999 one too few. A stream
    // that ends normally without a part is refused as well. In the last case gRPC code 5,
    // NOT_FOUND, takes precedence over the shortfall and is answered as a 404.
    struct Case {
        const char* what;
        Reply reply;
        std::string answer;
    } cases[] = {
        {"size changes", parts({{4000, 10000}, {4000, 10001}}), kIncomplete},
        {"more bytes than size", parts({{6000, 10000}, {4001, 10000}}), kIncomplete},
        {"ends short", parts({{9999, 10000}}), kIncomplete},
        {"no part", Reply(), kIncomplete},
        {"size 0", parts({{0, 0}}), kIncomplete},
        {"size above 10,000,000", parts({{1, 10'000'001}}), kIncomplete},
        {"error after two parts",
         [] {
             Reply r = parts({{10, 100}, {10, 100}});
             r.code = 5;
             r.message = "gone";
             return r;
         }(),
         err(404, "http 404: gone", "NotFound")},
    };
    for (auto& c : cases) {
        server.script("ReceiveCommunityForm", c.reply);
        EXPECT_EQ(receive(), c.answer) << c.what;
    }
}

TEST_F(Community, ReceiveEndsOnAStallOrASignOutAndCancelsTheStream) {
    sign_in_as("u1");
    // Waits until the receive call at `index`, counted from 0 among the receive calls alone, is
    // logged as cancelled. Because `&&` stops early, `seen` does not advance for other methods
    // such as Me. The indexes used below depend on the order of the receives in this test.
    auto cancelled = [this](std::size_t index) {
        return server.wait_for([index](const std::vector<fake_backend::LoggedCall>& log) {
            std::size_t seen = 0;
            for (const auto& c : log)
                if (c.method == "ReceiveCommunityForm" && seen++ == index) return c.cancelled;
            return false;
        });
    };

    // Gaps shorter than the limit never end it, however long the whole takes.
    Reply slow = parts({{100, 500}, {100, 500}, {100, 500}, {100, 500}, {100, 500}});
    // Five parts with 300 ms gaps take longer in total than the one-second limit, so this succeeds
    // only if the limit is measured afresh from part to part.
    slow.gap = std::chrono::milliseconds(300);
    server.script("ReceiveCommunityForm", slow);
    EXPECT_EQ(receive(), "raw:500 bytes");

    server.script("ReceiveCommunityForm", Reply::stalled());
    EXPECT_EQ(receive(), kIncomplete);
    EXPECT_TRUE(cancelled(1));

    // A sign-out once the first part has arrived; the rest never comes, and
    // no stall ends the receiving first, however slowly the sign-out runs.
    module.form_stall_limit = std::chrono::seconds(60);
    Reply first_only = parts({{100, 1000}});
    first_only.stall = true;
    server.script("ReceiveCommunityForm", first_only);
    // `receive` blocks until its answer is there, so it runs on a second thread while this one
    // signs out.
    auto answer = std::async(std::launch::async, [this] { return receive(9); });
    // Waiting for the first progress frame makes sure the stream is under way before the sign-out.
    // Without it the sign-out could come first, and the receive would be refused at the start
    // instead of being interrupted.
    ASSERT_EQ(frames->wait(9, 1).size(), 1u);
    EXPECT_EQ(run("account_sign_out", {{"owner", "u1"}}), R"({"ok":null})");
    EXPECT_EQ(answer.get(), err(409, "account changed"));
    EXPECT_TRUE(cancelled(2));
    // The single frame is the one from before the sign-out; no progress is reported after it.
    EXPECT_EQ(frames->of(9).size(), 1u);
}

TEST_F(Community, ReceiveWhoseProgressCannotBeDeliveredFails) {
    sign_in_as("u1");
    server.script("ReceiveCommunityForm", parts({{10, 20}, {10, 20}}));
    // From here on progress frames are not accepted. The scripted parts add up to a complete form
    // of 20 bytes, so the undeliverable progress is the sole reason for the failure, and the
    // message names the channel.
    frames->refuse();
    EXPECT_EQ(receive(3), err(500, "the page no longer listens on __CHANNEL__:3"));
}

}  // namespace
