/*
 * Builds one TLS channel to the backend and runs unary, server-streaming and client-streaming
 * calls on it. Backend::client fills a table from method name to RpcMethod out of the protobuf
 * service descriptor, and calls look their method up there. A call sets metadata and deadline on
 * its context, ties its stop token to TryCancel, takes answers as raw bytes and turns the final
 * grpc::Status into an RpcStatus. Response metadata is copied out on success and failure alike,
 * because the context dies with the call.
 */
#include "account/client.hpp"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "account/backend_settings.hpp"
#include "core/log.hpp"
#include "core/main_thread.hpp"

namespace account {

Endpoint Endpoint::standard() {
    return Endpoint{std::string(settings::kBackendAddress)};
}

// Integer division drops a partial block: 32,767 bytes still give 240 s, and 1 MiB gives 240 + 32
// = 272 s.
std::chrono::seconds deadline_for(std::size_t encoded_length) {
    return std::chrono::seconds(240 + encoded_length / 32'768);
}

core::Result<Metadata> bearer(std::string_view token) {
    std::string value = "Bearer ";
    value.append(token);
    // The bounds are inclusive: the space after "Bearer" is 0x20 and has to pass. The unsigned
    // type matters, since a plain char may be negative for bytes above 0x7f.
    for (unsigned char c : value) {
        // Tab and non-ASCII are refused too: gRPC C++ would abort on them.
        if (c < 0x20 || c > 0x7e) return core::fail("failed to parse metadata value");
    }
    return Metadata{{"authorization", std::move(value)}};
}

namespace detail {

// The channel with the method table the calls use. Paths are kept here
// because gRPC keeps only pointers to them.
struct ChannelHandle {
    std::shared_ptr<grpc::Channel> channel;
    // A deque leaves its elements in place when it grows. In a vector, growth could move the
    // strings and leave the stored c_str() pointers dangling.
    std::deque<std::string> paths;
    // std::less<> lets method() search with a string_view without building a string. Map nodes
    // stay put, so the pointer it returns is good for as long as the handle lives.
    std::map<std::string, grpc::internal::RpcMethod, std::less<>> methods;

    const grpc::internal::RpcMethod* method(std::string_view name) const {
        auto it = methods.find(name);
        return it == methods.end() ? nullptr : &it->second;
    }
};

namespace {

constexpr std::string_view kTooLargePrefix = "Received message larger than max (";

// Call this only after Finish, or after the blocking unary call has returned: trailing metadata
// does not exist earlier. Keys and values are copied because gRPC hands out views into memory the
// context owns. Repeated keys stay separate entries.
Metadata copy_metadata(const grpc::ClientContext& context) {
    Metadata out;
    for (const auto& [k, v] : context.GetServerInitialMetadata())
        out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    for (const auto& [k, v] : context.GetServerTrailingMetadata())
        out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return out;
}

// gRPC C++ reports an answer above the receive limit as ResourceExhausted,
// which the page would read as a quota answer (402). The protocol calls it
// OutOfRange (413).
std::optional<std::string> too_large_text(const grpc::Status& status) {
    if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
    const std::string message = status.error_message();
    if (!message.starts_with(kTooLargePrefix)) return std::nullopt;
    // For "Received message larger than max (200000000 vs. 134217728)" the rest starts at the
    // first number, and cutting at the next space gives "200000000". If no space follows, the
    // whole rest is kept. A ResourceExhausted status with any other text has already left above
    // and stays a quota answer.
    std::string_view rest = std::string_view(message).substr(kTooLargePrefix.size());
    std::string found(rest.substr(0, rest.find(' ')));
    return "Error, decoded message length too large: found " + found +
           " bytes, the limit is: " + std::to_string(kMaxAnswerBytes) + " bytes";
}

// The size check comes first and returns early, so an oversized answer gets the replaced code and
// text and is not marked here as a transport failure.
RpcStatus convert(const grpc::Status& status, const grpc::ClientContext& context) {
    RpcStatus out;
    out.metadata = copy_metadata(context);
    if (auto text = too_large_text(status)) {
        out.code = static_cast<int>(Code::out_of_range);
        out.message = std::move(*text);
        return out;
    }
    out.code = static_cast<int>(status.error_code());
    out.message = status.error_message();
    // gRPC core marks a status the server sent as received from the peer;
    // any other failing status was made here from a transport failure.
    if (!status.ok())
        out.transport =
            context.debug_error_string().find("Error received from peer") == std::string::npos;
    return out;
}

// A buffer that never received a message is caught by the reader's status. A valid but empty one
// decodes to a message with default fields. Parsing clears `out` first, so nothing from an earlier
// message remains, but after a failure `out` may be partly filled.
bool decode(grpc::ByteBuffer& buffer, google::protobuf::MessageLite& out) {
    grpc::ProtoBufferReader reader(&buffer);
    if (!reader.status().ok()) return false;
    return out.ParseFromZeroCopyStream(&reader);
}

RpcStatus decode_failure(const google::protobuf::MessageLite& type) {
    return RpcStatus::local(Code::internal,
                            "failed to decode Protobuf message: " + type.GetTypeName());
}

// The bearer metadata and the deadline of one call.
void prepare(grpc::ClientContext& context, const CallOptions& options) {
    // Metadata has to be added before the call starts. The deadline is a fixed point in time from
    // here on, so waiting for the connection uses it up too.
    for (const auto& [key, value] : options.metadata) context.AddMetadata(key, value);
    if (options.timeout) context.set_deadline(std::chrono::system_clock::now() + *options.timeout);
}

}  // namespace

struct RawCall::State {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
    // True once Finish has run, or when no call was started. gRPC allows Finish once per call, so
    // next() and the destructor both check this first.
    bool finished = false;
    // Declared last: deregistered before the call goes away.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

RawCall::RawCall(std::shared_ptr<const ChannelHandle> channel, std::string_view method,
                 const google::protobuf::MessageLite& request, const CallOptions& options,
                 std::stop_token stop)
    : state_(std::make_unique<State>()) {
    core::main_thread::assert_not_current("a backend call");
    const grpc::internal::RpcMethod* rpc = channel->method(method);
    if (!rpc) {
        // No reader exists on this path. Marking the call finished makes next() report the status
        // below and keeps the destructor away from the null reader.
        state_->finished = true;
        status_ = RpcStatus::local(Code::unimplemented, "unknown method " + std::string(method));
        return;
    }
    prepare(state_->context, options);
    // Registered before the call starts: starting may itself wait for the
    // connection, and a stop must end that wait too.
    grpc::ClientContext* context = &state_->context;
    // If stop was already requested, the callback runs right here, before there is a call. The
    // context remembers the cancellation and applies it when the call is created.
    state_->on_stop.emplace(std::move(stop), [context] { context->TryCancel(); });
    // Creating the reader also serializes and sends the request, so `request` need not outlive
    // this constructor.
    state_->reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
        channel->channel.get(), *rpc, &state_->context, request));
}

// Covers a stream dropped before its end. gRPC needs Finish before the reader is destroyed, and
// cancelling first keeps Finish from waiting for a server that is still sending. The resulting
// status is dropped.
RawCall::~RawCall() {
    if (!state_->finished && state_->reader) {
        state_->context.TryCancel();
        state_->reader->Finish();
    }
}

RawCall::Next RawCall::next(google::protobuf::MessageLite& out) {
    // Further calls after the end repeat the outcome from the stored code: 0 is a clean end,
    // anything else a failure.
    if (state_->finished) return status_.code == 0 ? Next::end : Next::failed;
    grpc::ByteBuffer buffer;
    // Read blocks until a message arrives. False means only that no more will come; whether that
    // is a normal end or an error is known after Finish below.
    if (state_->reader->Read(&buffer)) {
        if (decode(buffer, out)) return Next::message;
        // Nothing of a message that failed to decode is kept, and the rest
        // of the stream is not wanted.
        state_->context.TryCancel();
        state_->reader->Finish();
        state_->finished = true;
        status_ = decode_failure(out);
        // Copied after Finish so that any trailers are included.
        status_.metadata = copy_metadata(state_->context);
        return Next::failed;
    }
    grpc::Status status = state_->reader->Finish();
    state_->finished = true;
    status_ = convert(status, state_->context);
    return status.ok() ? Next::end : Next::failed;
}

// Only requests the cancellation. Finish is still left to next() or the destructor, and after the
// end this does nothing.
void RawCall::cancel() {
    if (!state_->finished) state_->context.TryCancel();
}

namespace {

constexpr std::string_view kNoMessage = "No message returned for unary request";

// gRPC C++ reports an answer that ended without a message as Unimplemented
// with a text of its own; the server never said so.
bool is_missing_message(const grpc::Status& status, const grpc::ClientContext& context) {
    // All three tests are needed: a server may send Unimplemented itself, even with this text, and
    // then the debug string shows that it came from the peer.
    return status.error_code() == grpc::StatusCode::UNIMPLEMENTED &&
           status.error_message() == kNoMessage &&
           context.debug_error_string().find("Error received from peer") == std::string::npos;
}

}  // namespace

std::expected<Metadata, RpcStatus> unary_call(const ChannelHandle& channel, std::string_view method,
                                              const google::protobuf::MessageLite& request,
                                              const CallOptions& options, std::stop_token stop,
                                              google::protobuf::MessageLite& out) {
    core::main_thread::assert_not_current("a backend call");
    const grpc::internal::RpcMethod* rpc = channel.method(method);
    if (!rpc)
        return std::unexpected(
            RpcStatus::local(Code::unimplemented, "unknown method " + std::string(method)));
    grpc::ClientContext context;
    prepare(context, options);
    // Declared after the context, so it is destroyed first. Its destructor waits for a callback
    // running on another thread, which keeps TryCancel from touching a dead context.
    std::stop_callback on_stop(std::move(stop), [&context] { context.TryCancel(); });
    // The answer is taken as raw bytes and decoded here, so a bad answer is
    // told apart from a missing one. All of it goes out as one batch.
    grpc::ByteBuffer answer;
    grpc::Status status =
        grpc::internal::BlockingUnaryCall<google::protobuf::MessageLite, grpc::ByteBuffer>(
            channel.channel.get(), *rpc, &context, request, &answer);
    // Has to come before convert, which would pass gRPC's own Unimplemented on as if the server
    // had sent it.
    if (is_missing_message(status, context)) {
        RpcStatus missing = RpcStatus::local(Code::internal, "Missing response message.");
        missing.metadata = copy_metadata(context);
        return std::unexpected(std::move(missing));
    }
    RpcStatus converted = convert(status, context);
    if (!status.ok()) return std::unexpected(std::move(converted));
    if (!decode(answer, out)) {
        RpcStatus failed = decode_failure(out);
        failed.metadata = std::move(converted.metadata);
        return std::unexpected(std::move(failed));
    }
    return std::move(converted.metadata);
}

}  // namespace detail

namespace pb::brindle_client {

std::shared_ptr<grpc::Channel> BrindleClient::channel() const {
    return channel_->channel;
}

CallResult<PushSyncResponse> BrindleClient::push_large_sync_record(
    const Prepared<SyncRecordParts>& request, std::stop_token stop) const {
    core::main_thread::assert_not_current("a backend call");
    const CallOptions& options = request.options;
    const grpc::internal::RpcMethod* rpc = channel_->method("PushLargeSyncRecord");
    grpc::ClientContext context;
    account::detail::prepare(context, options);
    std::stop_callback on_stop(std::move(stop), [&context] { context.TryCancel(); });
    grpc::ByteBuffer answer;
    std::unique_ptr<grpc::ClientWriter<SyncRecordPart>> writer(
        grpc::internal::ClientWriterFactory<SyncRecordPart>::Create(channel_->channel.get(), *rpc,
                                                                    &context, &answer));
    // The generator is asked for the next part only after the previous Write returned, so parts
    // are produced no faster than gRPC takes them. A generator that yields nothing at once sends
    // an empty stream, which is still closed and finished normally.
    while (auto part = request.message()) {
        if (!writer->Write(*part)) break;  // the call is over; Finish tells why
    }
    // Tells the server that no more parts follow; without it a server that reads to the end would
    // keep waiting. After a failed Write it has no effect, and Finish still delivers the status.
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    RpcStatus converted = account::detail::convert(status, context);
    if (!status.ok()) return std::unexpected(std::move(converted));
    // Unlike the blocking unary call, a client-streaming call can finish OK without an answer. The
    // buffer then stays invalid, so that is tested here instead of a status text.
    if (!answer.Valid()) {
        RpcStatus missing = RpcStatus::local(Code::internal, "Missing response message.");
        missing.metadata = std::move(converted.metadata);
        return std::unexpected(std::move(missing));
    }
    PushSyncResponse message;
    if (!account::detail::decode(answer, message)) {
        RpcStatus failed = account::detail::decode_failure(message);
        failed.metadata = std::move(converted.metadata);
        return std::unexpected(std::move(failed));
    }
    return Response<PushSyncResponse>{std::move(message), std::move(converted.metadata)};
}

}  // namespace pb::brindle_client

namespace {

// "https://host[:port]" -> the gRPC target "host:port" (443 by default).
core::Result<std::string> target_of(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme))
        return core::fail("the backend address is not an https address: " + std::string(address));
    std::string_view authority = address.substr(scheme.size());
    // Only one slash is dropped: "host/" becomes "host", while "host//" keeps a slash and is
    // refused below, like any path, query, fragment or user part.
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos)
        return core::fail("the backend address is not a base address: " + std::string(address));
    // An IPv6 literal has colons of its own, so in brackets only "]:" marks a port: "[::1]" gets
    // ":443" appended, "[::1]:8443" stays as it is. For other hosts any colon counts as a port,
    // and its digits are not checked here.
    bool has_port = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                               : authority.find(':') != std::string_view::npos;
    return has_port ? std::string(authority) : std::string(authority) + ":443";
}

// The operating system's trust anchors: the bundle OpenSSL reads by default
// (SSL_CERT_FILE when set, as for every OpenSSL program).
core::Result<std::string> system_roots() {
    const char* path = std::getenv(X509_get_default_cert_file_env());
    // A variable that is set but empty counts as unset.
    if (!path || !*path) path = X509_get_default_cert_file();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return core::fail(std::string("cannot read the system trust store ") + path + ": " +
                          std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Looks only for the PEM marker and does not parse the certificates. An empty or unrelated
    // file fails here with a clear text instead of later in the TLS handshake.
    if (bytes.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return core::fail(std::string("the system trust store holds no certificate: ") + path);
    return bytes.str();
}

}  // namespace

core::Result<pb::brindle_client::BrindleClient> Backend::client() {
    // Held through the whole set-up, so callers that arrive together wait and then share one
    // channel instead of each building their own.
    std::lock_guard lock(mutex_);
    if (channel_) return pb::brindle_client::BrindleClient(channel_);

    auto target = target_of(endpoint_.address);
    if (!target) return std::unexpected(std::move(target.error()));
    auto roots = system_roots();
    if (!roots) return std::unexpected(std::move(roots.error()));
    grpc::SslCredentialsOptions tls;
    // Non-empty roots replace the ones gRPC would otherwise pick by itself.
    tls.pem_root_certs = std::move(*roots);
#if defined(SORREL_TEST_SEAMS)
    if (!endpoint_.extra_root_pem.empty()) tls.pem_root_certs += "\n" + endpoint_.extra_root_pem;
#endif
    auto credentials = grpc::SslCredentials(tls);
    if (!credentials) return core::fail("the TLS configuration of the backend channel failed");

    grpc::ChannelArguments args;
    // A ping goes out after 30 s without traffic and must be answered within 10 s, so a dead
    // connection is noticed after about 40 s, even when no call is open.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Keep pinging an idle connection instead of stopping after two pings.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // The shortest connect attempt gRPC allows itself: the connect time-out.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10'000);
    // The limit fits an int. It is the same constant that too_large_text names, so the reported
    // limit matches the enforced one. On the sending side, -1 means no limit.
    args.SetMaxReceiveMessageSize(static_cast<int>(kMaxAnswerBytes));
    args.SetMaxSendMessageSize(-1);

    auto handle = std::make_shared<detail::ChannelHandle>();
    // Creating the channel does not connect. A wrong host or an untrusted certificate shows up in
    // the first call's status, not as an error from here.
    handle->channel = grpc::CreateCustomChannel(*target, credentials, args);
    // Empty serves only as a way to the descriptor of its .proto file, which also declares the
    // service.
    const auto* service = pb::Empty::descriptor()->file()->FindServiceByName("Brindle");
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* m = service->method(i);
        // The reference is to the string inside the deque, so the pointer taken below is to stored
        // memory. For the method Me the path is "/brindle.v1.Brindle/Me" and the table key is
        // "Me".
        const std::string& path =
            handle->paths.emplace_back("/" + service->full_name() + "/" + m->name());
        auto type = m->client_streaming()   ? grpc::internal::RpcMethod::CLIENT_STREAMING
                    : m->server_streaming() ? grpc::internal::RpcMethod::SERVER_STREAMING
                                            : grpc::internal::RpcMethod::NORMAL_RPC;
        handle->methods.emplace(std::piecewise_construct, std::forward_as_tuple(m->name()),
                                std::forward_as_tuple(path.c_str(), type, handle->channel));
    }
    // Stored only when the table is complete. From here on the handle is reached through a pointer
    // to const, so calls can look up methods without taking the lock.
    channel_ = std::move(handle);
    return pb::brindle_client::BrindleClient(channel_);
}

}  // namespace account
