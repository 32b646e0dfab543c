/*
 * Carries out the page's sync-file and share commands on top of the backend client and the storage
 * transfers. Raw requests are split into a JSON header and the content that follows it; the
 * content then goes to `upload_file`, into a single backend message, or through a prepared storage
 * upload. The listing, deletion and password commands are single backend calls made through
 * `authenticated` with the owner given by the page. Registration binds each body to its command
 * name and turns its result into the page's answer.
 */
#include "account/storage_commands.hpp"

#include <algorithm>
#include <cstring>

#include "account/json_forms.hpp"
#include "account/storage.hpp"
#include "core/crypto.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "file_io/policy.hpp"

namespace account {

namespace {

namespace jr = core::json_reader;
namespace jrec = core::json_record;

// The same table reads the header in `sync_file_frame` and writes it in `to_json`, so a key
// changed here changes in both directions.
const jrec::Table<SyncFileHeader> kSyncFileHeader{
    "struct Header",
    {jrec::field<&SyncFileHeader::owner>("owner"), jrec::field<&SyncFileHeader::id>("id"),
     jrec::field<&SyncFileHeader::name>("name")}};

const jrec::Table<ShareHeader> kShareHeader{
    "struct ShareHeader",
    {jrec::field<&ShareHeader::name>("name"),
     jrec::field<&ShareHeader::owner>("owner", jrec::Presence::defaulted),
     jrec::field<&ShareHeader::password>("password", jrec::Presence::defaulted)}};

// A view, not a copy: it is valid only while the request's bytes are.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

core::Error too_large() {
    return core::Error::with_status(413, "file is too large");
}

}  // namespace

core::Json to_json(const SyncFileHeader& header) {
    return kSyncFileHeader.write(header);
}
core::Json to_json(const ShareHeader& header) {
    return kShareHeader.write(header);
}

// Each byte is widened before its shift, since a top byte of 128 or more shifted by 24 would not
// fit a 32-bit int. The bytes 05 01 00 00 give 5 + 256 = 261.
std::optional<std::size_t> header_length(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return std::nullopt;
    const std::size_t length = std::size_t(body[0]) | std::size_t(body[1]) << 8 |
                               std::size_t(body[2]) << 16 | std::size_t(body[3]) << 24;
    // The first test guarantees at least 4 bytes, so the subtraction cannot wrap, whereas adding 4
    // to the length could on a 32-bit size. A 10-byte body allows a header of up to 6 bytes, and
    // exactly 6 leaves empty content.
    if (body.size() - 4 < length) return std::nullopt;
    return length;
}

core::Result<std::pair<SyncFileHeader, std::size_t>> sync_file_frame(
    std::span<const std::uint8_t> body) {
    auto length = header_length(body);
    // The limit is applied before the JSON is parsed: a header of 4,096 bytes passes and one of
    // 4,097 is refused.
    if (!length || *length > kSyncHeaderLimit) return core::fail_status(400, "invalid file frame");
    auto header = jr::parse_as(text_of(body.subspan(4, *length)),
                               [](const jr::Node& node) { return kSyncFileHeader.read(node); });
    if (!header) return core::fail_status(400, "invalid file metadata");
    // The offset counts from the start of the body, length field included: a 40-byte header puts
    // the content at 44.
    return std::pair{std::move(*header), 4 + *length};
}

core::Result<std::pair<ShareHeader, std::string>> share_request(
    std::span<const std::uint8_t> body) {
    auto length = header_length(body);
    if (!length) return core::fail_status(400, "share request is truncated");
    auto header = jr::parse_as(text_of(body.subspan(4, *length)),
                               [](const jr::Node& node) { return kShareHeader.read(node); });
    if (!header) return core::fail_status(400, header.error().text());
    // Copied out of the request so that `share_create` can move the document into a message and
    // back. A header that fills the frame gives an empty document.
    auto document = text_of(body.subspan(4 + *length));
    return std::pair{std::move(*header), std::string(document)};
}

core::Result<core::Json> sync_file_upload(Module& account, const ipc::Raw& raw,
                                          std::stop_token stop) {
    const auto body = raw.bytes();
    if (!body) return core::fail_status(400, "file frame required");
    auto frame = sync_file_frame(*body);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto& [header, start] = *frame;
    // Still a view into the request, which must stay alive until `upload_file` returns.
    std::span<const std::uint8_t> content = std::span(*body).subspan(start);
    if (content.size() > file_io::FILE_POLICY->cloud_file_bytes)
        return std::unexpected(too_large());
    // Read once and handed down, because `upload_file` compares the stored token with this one
    // after its waits. Reading it again later would hide an account change.
    auto token = account.session.token();
    if (!token) return std::unexpected(sign_in_error());
    auto uploaded =
        upload_file(account, header.owner, header.id, header.name, *token, content, stop);
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    return core::Json(nullptr);
}

// The token is fixed here before the first backend call; `download_file` withholds the bytes if
// the stored token differs by the end.
core::Result<core::Bytes> sync_file_download(Module& account, std::string_view owner,
                                             std::string_view id, std::stop_token stop) {
    auto token = account.session.token();
    if (!token) return std::unexpected(sign_in_error());
    return download_file(account, owner, id, *token, stop);
}

// Tries the single-message form first and falls back to the storage for larger documents. The
// fallback prepares the upload, sends the bytes and asks for completion, with one token
// throughout.
core::Result<pb::Share> share_create(Module& account, const ipc::Raw& raw, std::stop_token stop) {
    const auto body = raw.bytes();
    if (!body) return core::fail_status(400, "share bytes come as a raw request");
    auto request = share_request(*body);
    if (!request) return std::unexpected(std::move(request.error()));
    auto& [header, document] = *request;
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));

    pb::CreateShareRequest inline_request;
    // Name and password are copied, not moved, because the storage path below needs them again.
    inline_request.set_name(header.name);
    inline_request.set_password(header.password);
    inline_request.set_document(std::move(document));
    // The whole serialised message is measured, with name, password and field overhead. A document
    // of exactly 33,554,432 bytes therefore already goes through the storage.
    if (inline_request.ByteSizeLong() <= kInlineShareBytes) {
        return authenticated<pb::Share>(account, header.owner, std::move(inline_request),
                                        [&](const Prepared<pb::CreateShareRequest>& prepared) {
                                            return client->create_share(prepared, stop);
                                        });
    }

    // Takes the document back without copying it. This must come before `bytes` is formed below,
    // and `document` must stay unchanged from then on, because the digest and the PUT both read
    // through that view.
    document = std::move(*inline_request.mutable_document());
    if (document.size() > file_io::FILE_POLICY->cloud_file_bytes)
        return std::unexpected(too_large());
    // The steps that follow compare the stored token with this one, so a share begun under one
    // session is not completed under another.
    auto token = authenticated_session(account, header.owner);
    if (!token) return std::unexpected(std::move(token.error()));
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
    const std::uint64_t size = bytes.size();
    if (auto same = account.session.same_file_account(*token); !same)
        return std::unexpected(std::move(same.error()));

    pb::PrepareShareUploadRequest prepare_message;
    prepare_message.set_name(header.name);
    prepare_message.set_password(header.password);
    prepare_message.set_sha256(core::sha256_hex(bytes));
    prepare_message.set_size(static_cast<std::int64_t>(size));
    auto prepare = with_token(std::move(prepare_message), *token);
    if (!prepare) return std::unexpected(std::move(prepare.error()));
    auto upload =
        settle_account(account.session, *token, client->prepare_share_upload(*prepare, stop));
    if (!upload) return std::unexpected(std::move(upload.error()));

    auto options = file_http(account.storage, size, false);
    if (!options) return std::unexpected(std::move(options.error()));
    auto address = file_url(account.storage, upload->url());
    if (!address) return std::unexpected(std::move(address.error()));
    // Replaces the limit set by `file_http` with one capped at 600 s. A 64 MiB document gives
    // 2,048 steps of 32 KiB, cut to 540, so it gets 600 s instead of 2,108 s. The cap is reached
    // at 17,694,720 bytes.
    options->total_timeout = std::chrono::seconds(60 + std::min<std::uint64_t>(size >> 15, 540));
    // Completion is asked for only once the bytes count as stored, which includes a 412 for an
    // object already there.
    if (!put_object(account.storage, *address, std::move(*options), bytes, stop))
        return core::fail_status(503, "share upload failed");

    pb::CompleteShareUploadRequest complete_message;
    complete_message.set_id(upload->id());
    // At most three completion calls are made: after the first and second failure `retries` is 0
    // and 1, which gives pauses of one and two units. The token check opens each round, so an
    // account change during a pause ends the loop before another call.
    for (int retries = 0;; ++retries) {
        if (auto same = account.session.same_file_account(*token); !same)
            return std::unexpected(std::move(same.error()));
        // The message is copied in each round because a later one may need it again.
        auto complete = with_token(complete_message, *token);
        if (!complete) return std::unexpected(std::move(complete.error()));
        auto result = client->complete_share_upload(*complete, stop);
        if (!result && retries < 2) {
            const auto status = http_status(result.error());
            // Only these statuses lead to another try. Any other failure, and the third one
            // whatever its status, goes to `settle_account` below.
            if (status == 429 || status == 502 || status == 503 || status == 504) {
                // A false answer means the task was stopped during the pause, which is reported as
                // a cancellation and not as the failure that led to the pause.
                if (!core::sleep_for(stop, account.storage.retry_pause_unit() * (retries + 1)))
                    return std::unexpected(
                        backend_error(RpcStatus::local(Code::cancelled, "share upload cancelled")));
                continue;
            }
        }
        return settle_account(account.session, *token, std::move(result));
    }
}

core::Result<core::Json> share_list(Module& account, std::string_view owner) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto list = authenticated<pb::ShareList>(
        account, owner, pb::Empty{},
        [&](const Prepared<pb::Empty>& request) { return client->list_shares(request); });
    if (!list) return std::unexpected(std::move(list.error()));
    // Starts as an array so that an owner without shares gets an empty list and not null.
    core::Json out = core::Json::array();
    for (const auto& share : list->shares()) out.push_back(to_json(share));
    return out;
}

// Success carries no data and answers JSON null. If no client can be had, its error is returned
// before `authenticated` sees the owner.
core::Result<core::Json> share_delete(Module& account, std::string_view owner,
                                      std::string_view id) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::DeleteShareRequest message;
    message.set_id(std::string(id));
    auto done = authenticated<pb::Empty>(account, owner, std::move(message),
                                         [&](const Prepared<pb::DeleteShareRequest>& request) {
                                             return client->delete_share(request);
                                         });
    if (!done) return std::unexpected(std::move(done.error()));
    return core::Json(nullptr);
}

core::Result<core::Json> share_set_password(Module& account, std::string_view owner,
                                            std::string_view id, std::string password) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::SetSharePasswordRequest message;
    message.set_id(std::string(id));
    // The password is passed on as given, an empty one included; nothing here checks it.
    message.set_password(std::move(password));
    auto done = authenticated<pb::Empty>(account, owner, std::move(message),
                                         [&](const Prepared<pb::SetSharePasswordRequest>& request) {
                                             return client->set_share_password(request);
                                         });
    if (!done) return std::unexpected(std::move(done.error()));
    return core::Json(nullptr);
}

void register_storage_commands(ipc::Registry& registry, Module& account) {
    using ipc::Runs;
    // The handlers copy this pointer, so the module must outlive every task the registry starts.
    Module* m = &account;
    // The handler owns the raw request for the whole call, which keeps the content views inside
    // `sync_file_upload` valid. The stop token is fetched within the handler so that it belongs to
    // the running task and not to the registration.
    registry.add<ipc::Raw>("sync_file_upload", Runs::task, {""}, [m](ipc::Raw raw) {
        return guarded(
            [&] { return json_answer(sync_file_upload(*m, raw, core::current_stop_token())); });
    });
    // The names pair with the handler's parameters by position, and here `id` comes before
    // `owner`, while `sync_file_download` takes the owner first. Both are strings, so a mix-up
    // would still compile.
    registry.add<std::string, std::string>(
        "sync_file_download", Runs::task, {"id", "owner"}, [m](std::string id, std::string owner) {
            return guarded([&] {
                return raw_answer(sync_file_download(*m, owner, id, core::current_stop_token()));
            });
        });
    registry.add<ipc::Raw>("share_create", Runs::task, {""}, [m](ipc::Raw raw) {
        return guarded(
            [&] { return json_answer(share_create(*m, raw, core::current_stop_token())); });
    });
    // This handler and the two after it pass no stop token to their backend calls.
    registry.add<std::string>("share_list", Runs::task, {"owner"}, [m](std::string owner) {
        return guarded([&] { return json_answer(share_list(*m, owner)); });
    });
    registry.add<std::string, std::string>(
        "share_delete", Runs::task, {"owner", "id"}, [m](std::string owner, std::string id) {
            return guarded([&] { return json_answer(share_delete(*m, owner, id)); });
        });
    registry.add<std::string, std::string, std::string>(
        "share_set_password", Runs::task, {"owner", "id", "password"},
        [m](std::string owner, std::string id, std::string password) {
            return guarded([&] {
                return json_answer(share_set_password(*m, owner, id, std::move(password)));
            });
        });
}

}  // namespace account
