// The backend channel and the calls made on it.
//
// One process-wide gRPC channel (HTTP/2 over TLS) is built on first use by
// `Backend::client` and shared by every call; a `BrindleClient` is a light
// handle on it, one per command. Requests are prepared by `with_token`
// (bearer token and a deadline that grows with the request size),
// `streaming_with_token` (bearer token, no deadline) or `plain` (nothing).
//
// The call layer reads answers as raw bytes and decodes them itself, so the
// page sees the statuses the protocol promises where gRPC C++ would say
// otherwise: an answer without a message is Internal "Missing response
// message.", an undecodable one Internal with the decoder's text, one above
// 128 MiB OutOfRange.
//
// Every call blocks its thread until it ends; it ends early (Cancelled) when
// its stop token is requested. Thread-safe: any thread but the main one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "account/failure.hpp"
#include "account/pb.hpp"
#include "core/runtime.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace account {

// The largest answer message accepted (128 MiB).
inline constexpr std::size_t kMaxAnswerBytes = 134'217'728;

// Where the backend is. Release builds know only the build setting.
struct Endpoint {
    // The HTTPS base address: scheme and host, an optional port, no path.
    std::string address;
#if defined(SORREL_TEST_SEAMS)
    // Test builds only: one more trusted CA (PEM), for a loopback backend.
    std::string extra_root_pem;
#endif

    // The address this build was configured with.
    static Endpoint standard();
};

// Metadata and deadline of one request.
struct CallOptions {
    Metadata metadata;
    // Counted from the moment the call starts; none means no deadline.
    std::optional<std::chrono::seconds> timeout;
};

template <class M>
struct Prepared {
    M message;
    CallOptions options;
};

// A request without metadata or deadline (sign-in, model lists).
template <class M>
Prepared<M> plain(M message) {
    return Prepared<M>{std::move(message), {}};
}

// 240 s plus 1 s per full 32 KiB of the encoded message.
std::chrono::seconds deadline_for(std::size_t encoded_length);

// Checks the bearer value and makes the metadata. Bytes outside visible ASCII
// are refused (500 "failed to parse metadata value") before any call: gRPC C++
// aborts the whole process on such metadata.
core::Result<Metadata> bearer(std::string_view token);

template <class M>
core::Result<Prepared<M>> with_token(M message, std::string_view token) {
    auto metadata = bearer(token);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    auto timeout = deadline_for(message.ByteSizeLong());
    return Prepared<M>{std::move(message), CallOptions{std::move(*metadata), timeout}};
}

template <class M>
core::Result<Prepared<M>> streaming_with_token(M message, std::string_view token) {
    auto metadata = bearer(token);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return Prepared<M>{std::move(message), CallOptions{std::move(*metadata), std::nullopt}};
}

// An answer message with the response metadata (headers, then trailers).
template <class R>
struct Response {
    R message;
    Metadata metadata;
};

template <class R>
using CallResult = std::expected<Response<R>, RpcStatus>;

namespace detail {

struct ChannelHandle;

// One call on the channel, reading raw answer messages.
class RawCall {
  public:
    RawCall(std::shared_ptr<const ChannelHandle> channel, std::string_view method,
            const google::protobuf::MessageLite& request, const CallOptions& options,
            std::stop_token stop);
    ~RawCall();
    RawCall(const RawCall&) = delete;
    RawCall& operator=(const RawCall&) = delete;

    enum class Next { message, end, failed };
    // Decodes the next answer message into `out`. `end`: the call finished
    // OK; `failed`: status() tells why (the call is over).
    Next next(google::protobuf::MessageLite& out);
    RpcStatus take_status() { return std::move(status_); }
    // Ends the call now; the server sees it cancelled.
    void cancel();

  private:
    struct State;
    std::unique_ptr<State> state_;
    RpcStatus status_;
};

// One unary call: the answer decoded into `out`, with the response metadata.
std::expected<Metadata, RpcStatus> unary_call(const ChannelHandle& channel, std::string_view method,
                                              const google::protobuf::MessageLite& request,
                                              const CallOptions& options, std::stop_token stop,
                                              google::protobuf::MessageLite& out);

}  // namespace detail

// The messages of a server-streaming call, in order.
template <class R>
class ServerStream {
  public:
    struct End {};
    using Item = std::variant<R, End, RpcStatus>;

    explicit ServerStream(std::unique_ptr<detail::RawCall> call) : call_(std::move(call)) {}

    // The next message, the end of the stream (final status OK), or the
    // failing status. After End or a status the stream is over.
    Item next() {
        R message;
        switch (call_->next(message)) {
            case detail::RawCall::Next::message:
                return Item(std::in_place_index<0>, std::move(message));
            case detail::RawCall::Next::end:
                return Item(std::in_place_index<1>);
            case detail::RawCall::Next::failed:
                break;
        }
        return Item(std::in_place_index<2>, call_->take_status());
    }
    void cancel() { call_->cancel(); }

  private:
    std::unique_ptr<detail::RawCall> call_;
};

namespace pb {
// The stream of a large sync record: each call yields the next part, and
// nothing once all are sent.
using SyncRecordParts = std::function<std::optional<SyncRecordPart>()>;
}  // namespace pb

namespace pb::brindle_client {

// A handle on the shared backend channel. Each method sends its request to
// "/brindle.v1.Brindle/<Method>" with the request's own metadata and
// deadline, and adds nothing of its own.
class BrindleClient {
  public:
    explicit BrindleClient(std::shared_ptr<const account::detail::ChannelHandle> channel)
        : channel_(std::move(channel)) {}

    template <class R, class M>
    CallResult<R> unary(std::string_view method, const Prepared<M>& request,
                        std::stop_token stop = core::current_stop_token()) const {
        R message;
        auto metadata = account::detail::unary_call(*channel_, method, request.message,
                                                    request.options, std::move(stop), message);
        if (!metadata) return std::unexpected(std::move(metadata.error()));
        return Response<R>{std::move(message), std::move(*metadata)};
    }

    template <class R, class M>
    ServerStream<R> server_stream(std::string_view method, const Prepared<M>& request,
                                  std::stop_token stop = core::current_stop_token()) const {
        return ServerStream<R>(std::make_unique<account::detail::RawCall>(
            channel_, method, request.message, request.options, std::move(stop)));
    }

    // Sends the parts the request's generator yields until it yields nothing,
    // then reads the one answer. Prepare it with streaming_with_token.
    CallResult<PushSyncResponse> push_large_sync_record(
        const Prepared<SyncRecordParts>& request,
        std::stop_token stop = core::current_stop_token()) const;

#define SORREL_BRINDLE_UNARY(name, Method, Req, Resp)                                \
    CallResult<Resp> name(const Prepared<Req>& request,                              \
                          std::stop_token stop = core::current_stop_token()) const { \
        return unary<Resp>(#Method, request, std::move(stop));                       \
    }
    SORREL_BRINDLE_UNARY(me, Me, Empty, Account)
    SORREL_BRINDLE_UNARY(sign_in_with_google, SignInWithGoogle, GoogleSignInRequest, pb::Session)
    SORREL_BRINDLE_UNARY(sign_in_with_apple, SignInWithApple, AppleSignInRequest, pb::Session)
    SORREL_BRINDLE_UNARY(sign_out, SignOut, Empty, Empty)
    SORREL_BRINDLE_UNARY(delete_account, DeleteAccount, Empty, Empty)
    SORREL_BRINDLE_UNARY(decide, Decide, DecideRequest, DecideResponse)
    SORREL_BRINDLE_UNARY(browse_models, BrowseModels, Empty, ModelList)
    SORREL_BRINDLE_UNARY(models, Models, Empty, ModelList)
    SORREL_BRINDLE_UNARY(list_cloud_files, ListCloudFiles, CloudFileListRequest, CloudFileList)
    SORREL_BRINDLE_UNARY(list_cloud_file_versions, ListCloudFileVersions, CloudFileVersionsRequest,
                         CloudFileVersions)
    SORREL_BRINDLE_UNARY(commit_cloud_file, CommitCloudFile, CloudFileMutation, CloudFile)
    SORREL_BRINDLE_UNARY(delete_cloud_file, DeleteCloudFile, CloudFileMutation, Empty)
    SORREL_BRINDLE_UNARY(prepare_sync_file, PrepareSyncFile, SyncFileRequest, SyncFileTransfer)
    SORREL_BRINDLE_UNARY(complete_sync_file, CompleteSyncFile, SyncFileRequest, Empty)
    SORREL_BRINDLE_UNARY(get_sync_file, GetSyncFile, SyncFileRequest, SyncFileTransfer)
    SORREL_BRINDLE_UNARY(pull_sync, PullSync, PullSyncRequest, PullSyncResponse)
    SORREL_BRINDLE_UNARY(push_sync, PushSync, PushSyncRequest, PushSyncResponse)
    SORREL_BRINDLE_UNARY(read_sync_value, ReadSyncValue, ReadSyncValueRequest,
                         ReadSyncValueResponse)
    SORREL_BRINDLE_UNARY(prepare_backup, PrepareBackup, BackupUploadRequest, BackupTransfer)
    SORREL_BRINDLE_UNARY(complete_backup, CompleteBackup, BackupVersionRequest, BackupVersion)
    SORREL_BRINDLE_UNARY(create_share, CreateShare, CreateShareRequest, Share)
    SORREL_BRINDLE_UNARY(prepare_share_upload, PrepareShareUpload, PrepareShareUploadRequest,
                         ShareUpload)
    SORREL_BRINDLE_UNARY(complete_share_upload, CompleteShareUpload, CompleteShareUploadRequest,
                         Share)
    SORREL_BRINDLE_UNARY(list_shares, ListShares, Empty, ShareList)
    SORREL_BRINDLE_UNARY(delete_share, DeleteShare, DeleteShareRequest, Empty)
    SORREL_BRINDLE_UNARY(set_share_password, SetSharePassword, SetSharePasswordRequest, Empty)
    SORREL_BRINDLE_UNARY(list_community_forms, ListCommunityForms, CommunityListRequest,
                         CommunityFormList)
    SORREL_BRINDLE_UNARY(get_community_preview, GetCommunityPreview, CommunityFormId,
                         CommunityPreview)
    SORREL_BRINDLE_UNARY(upload_community_form, UploadCommunityForm, CommunityUploadRequest,
                         CommunityForm)
    SORREL_BRINDLE_UNARY(update_community_form, UpdateCommunityForm, CommunityFormUpdate,
                         CommunityForm)
#undef SORREL_BRINDLE_UNARY

    ServerStream<ChatEvent> chat(const Prepared<ChatRequest>& request,
                                 std::stop_token stop = core::current_stop_token()) const {
        return server_stream<ChatEvent>("Chat", request, std::move(stop));
    }
    ServerStream<CommunityFilePart> receive_community_form(
        const Prepared<CommunityFormId>& request,
        std::stop_token stop = core::current_stop_token()) const {
        return server_stream<CommunityFilePart>("ReceiveCommunityForm", request, std::move(stop));
    }

    // The shared channel itself (benchmarks compare against a bare stub on it).
    std::shared_ptr<grpc::Channel> channel() const;

  private:
    std::shared_ptr<const account::detail::ChannelHandle> channel_;
};

}  // namespace pb::brindle_client

// The once-built channel. Thread-safe.
class Backend {
  public:
    explicit Backend(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    // The base address; also names the credential-store entry of the token.
    const std::string& address() const { return endpoint_.address; }

    // A client on the shared channel, building the channel first when there
    // is none. A set-up failure (500 with its text) leaves nothing behind, so
    // the next call tries again.
    core::Result<pb::brindle_client::BrindleClient> client();

  private:
    Endpoint endpoint_;
    std::mutex mutex_;
    std::shared_ptr<const detail::ChannelHandle> channel_;
};

}  // namespace account
