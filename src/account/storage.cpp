/*
 * Moves document bytes to and from object storage through presigned addresses issued by the
 * backend. An upload asks the backend to prepare, sends the bytes with a PUT and then reports
 * completion; a download asks for the address, fetches the bytes and checks their size and digest.
 * Both directions take their client settings from `file_http` and pass the address through
 * `file_url` before any request goes out. The caller's token is compared with the stored one after
 * the backend answers and after the transfer, so an account change in between ends the operation
 * without a result.
 */
#include "account/storage.hpp"

#include <algorithm>
#include <string>

#include "core/crypto.hpp"
#include "file_io/policy.hpp"

namespace account {

namespace {

constexpr std::string_view kInvalidUrl = "invalid storage URL";

// Each refusal in `file_url` ends in this one error, so a caller cannot tell an unparsable address
// from a foreign host.
core::Error invalid_url() {
    return core::Error::with_status(502, std::string(kInvalidUrl));
}

pb::SyncFileRequest sync_request(std::string_view owner, std::string_view id) {
    pb::SyncFileRequest request;
    request.set_owner(std::string(owner));
    request.set_id(std::string(id));
    return request;
}

}  // namespace

core::Result<core::Url> file_url(const StorageRoute& route, std::string_view address) {
    auto url = core::parse_url(address);
    if (!url) return std::unexpected(invalid_url());
    const std::string_view suffix = route.host_suffix();
    if (url->scheme != "https" || !url->host) return std::unexpected(invalid_url());
    const std::string& host = *url->host;
    if (host.size() < suffix.size() || !host.ends_with(suffix))
        return std::unexpected(invalid_url());
    if (url->port || !url->username.empty() || !url->password.empty())
        return std::unexpected(invalid_url());
    return std::move(*url);
}

// The shift drops a partial 32 KiB: 32,767 bytes get 60 s, 32,768 get 61 s and 1 MiB gets 60 + 32
// = 92 s.
std::chrono::seconds transfer_limit(std::uint64_t size) {
    return std::chrono::seconds(60 + (size >> 15));
}

core::Result<http::Options> file_http(const StorageRoute& route, std::uint64_t size,
                                      bool read_limit) {
    http::Options options;
    // `file_url` checks only the address the backend gave; a followed redirect could lead to a
    // host it never saw.
    options.follow_redirects = false;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = transfer_limit(size);
    // During an upload the storage may stay silent until the whole body has arrived, so only the
    // total limit applies there.
    options.stall_timeout = read_limit ? std::chrono::seconds(60) : std::chrono::seconds(0);
#if defined(SORREL_TEST_SEAMS)
    // In curl's connect-to form the empty host and port match every request. The URL keeps its
    // storage host, so only the connection is diverted.
    if (route.loopback_port)
        options.connect_to.push_back("::127.0.0.1:" + std::to_string(*route.loopback_port));
    options.ca_file = route.ca_file;
#else
    (void)route;
#endif
    return options;
}

bool put_object(const StorageRoute&, const core::Url& address, http::Options options,
                std::span<const std::uint8_t> body, std::stop_token stop) {
    http::Request request;
    request.method = "PUT";
    request.url = address.href();
    // Only the guard against overwriting; curl's own "Expect: 100-continue"
    // is turned off so the body goes at once.
    request.headers = {{"if-none-match", "*"}, {"Expect", ""}};
    request.body = body;
    request.body_size = body.size();
    // The answer's body is never read.
    options.on_body = [](std::span<const std::uint8_t>) { return true; };
    // The pieces are dropped as they arrive, so a long answer costs no memory and needs no cap.
    options.max_body = UINT64_MAX;
    auto answer = http::perform(request, options, std::move(stop));
    if (!answer) return false;
    // 412 means the `if-none-match` guard found an object already there, for example from an
    // earlier PUT whose answer was lost. Counting it as stored lets a repeated upload go on to its
    // completion.
    return (answer->status >= 200 && answer->status <= 299) || answer->status == 412;
}

core::Status upload_file(Module& account, std::string_view owner, std::string_view id,
                         std::string_view name, std::string_view token,
                         std::span<const std::uint8_t> content, std::stop_token stop) {
    return upload_file(account, owner, id, name, token, content, core::sha256_hex(content),
                       std::move(stop));
}

core::Status upload_file(Module& account, std::string_view owner, std::string_view id,
                         std::string_view name, std::string_view token,
                         std::span<const std::uint8_t> content, std::string_view digest,
                         std::stop_token stop) {
    // One message serves both backend calls, which keeps the prepared and the completed values
    // identical. It is therefore passed unmoved the first time and moved only into the completion.
    pb::SyncFileRequest message = sync_request(owner, id);
    message.set_sha256(std::string(digest));
    message.set_size(static_cast<std::int64_t>(content.size()));
    message.set_name(std::string(name));

    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto prepare = with_token(message, token);
    if (!prepare) return std::unexpected(std::move(prepare.error()));
    auto transfer =
        settle_account(account.session, token, client->prepare_sync_file(*prepare, stop));
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (auto same = account.session.same_file_account(token); !same) return same;
    // The backend repeats the digest and size it recorded. A difference means the address was
    // issued for other content, so nothing is sent.
    if (transfer->sha256() != digest ||
        transfer->size() != static_cast<std::int64_t>(content.size()))
        return core::fail_status(502, "reference metadata mismatch");
    // Content reported as ready needs neither the PUT nor the completion call.
    if (transfer->ready()) return account.session.same_file_account(token);

    auto options = file_http(account.storage, content.size(), false);
    if (!options) return std::unexpected(std::move(options.error()));
    auto address = file_url(account.storage, transfer->url());
    if (!address) return std::unexpected(std::move(address.error()));
    if (!put_object(account.storage, *address, std::move(*options), content, stop))
        return core::fail_status(503, "reference upload failed");

    // The PUT can take minutes, so the token is compared again before the completion is sent under
    // it.
    if (auto same = account.session.same_file_account(token); !same) return same;
    auto complete = with_token(std::move(message), token);
    if (!complete) return std::unexpected(std::move(complete.error()));
    auto completed =
        settle_account(account.session, token, client->complete_sync_file(*complete, stop));
    if (!completed) return std::unexpected(std::move(completed.error()));
    return account.session.same_file_account(token);
}

core::Result<core::Bytes> download_file(Module& account, std::string_view owner,
                                        std::string_view id, std::string_view token,
                                        std::stop_token stop) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto get = with_token(sync_request(owner, id), token);
    if (!get) return std::unexpected(std::move(get.error()));
    auto transfer = settle_account(account.session, token, client->get_sync_file(*get, stop));
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (auto same = account.session.same_file_account(token); !same)
        return std::unexpected(std::move(same.error()));

    const std::int64_t declared = transfer->size();
    // The sign is tested first because the cast would turn -1 into 18,446,744,073,709,551,615. The
    // upper limit must hold before `reserve` below, which allocates whatever size was declared.
    if (declared < 0 ||
        static_cast<std::uint64_t>(declared) > file_io::FILE_POLICY->cloud_file_bytes)
        return core::fail_status(502, "invalid reference size");
    const auto size = static_cast<std::uint64_t>(declared);
    auto options = file_http(account.storage, size, true);
    if (!options) return std::unexpected(std::move(options.error()));
    auto address = file_url(account.storage, transfer->url());
    if (!address) return std::unexpected(std::move(address.error()));

    http::Request request;
    request.url = address->href();
    // One buffer at the declared size; the first piece past it ends the
    // transfer, so a wrong answer cannot make it grow.
    core::Bytes body;
    body.reserve(size);
    bool overflow = false;
    long status = 0;
    options->max_body = UINT64_MAX;
    // An error answer's body is never taken for the document, whatever its
    // length.
    options->on_head = [&status](const http::Response& head) {
        // Kept outside the callback, because an exchange ended from here may leave no answer to
        // read the status from.
        status = head.status;
        return head.status < 400;
    };
    options->on_body = [&](std::span<const std::uint8_t> piece) {
        // Accepted pieces never take `body` past `size`, so the subtraction cannot wrap. With 10
        // bytes declared and 8 held, a piece of 2 is taken and a piece of 3 ends the transfer.
        if (piece.size() > size - body.size()) {
            overflow = true;
            return false;
        }
        body.insert(body.end(), piece.begin(), piece.end());
        return true;
    };
    auto answer = http::perform(request, *options, stop);
    if (answer) status = answer->status;
    // The order decides the error: a refusal by the storage comes first, then an overlong body,
    // and only then a failed exchange. Testing `answer` earlier would report an overlong body as
    // 503 instead of 502.
    if (status >= 400) return core::fail_status(503, "reference download failed");
    if (overflow) return core::fail_status(502, "reference size mismatch");
    if (!answer) return core::fail_status(503, "reference download failed");
    // Catches a body that ended early as well as one of the right length with other bytes.
    if (body.size() != size || core::sha256_hex(body) != transfer->sha256())
        return core::fail_status(502, "reference checksum mismatch");
    if (auto same = account.session.same_file_account(token); !same)
        return std::unexpected(std::move(same.error()));
    return body;
}

}  // namespace account
