/*
 * Runs a TLS gRPC server on a loopback port that accepts any method as raw bytes, logs the calls
 * and plays scripted replies. CreateReactor makes a Call for each incoming call; it logs itself,
 * adds each request as it is read and, once reading ends, takes a queued reply or the method's
 * default. Replies without waits are driven by gRPC's callbacks, the others by a worker thread.
 * Scripts, log and live calls share one mutex, and log changes wake wait_for. Each Call guards its
 * own progress with a second mutex.
 */
#include "fake_backend.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace fake_backend {

// Keys are compared exactly, and gRPC delivers metadata keys in lower case, so `key` must be lower
// case too. Repeated keys give several values, an absent one an empty list.
std::vector<std::string> LoggedCall::values(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata)
        if (k == key) out.push_back(v);
    return out;
}

namespace {

// Hands the bytes to gRPC without a copy: scripted answers may be large.
grpc::ByteBuffer to_buffer(std::string bytes) {
    // The string moves to the heap because the write outlives this function. gRPC passes `owned`
    // to the deleter when the last reference to the slice goes.
    auto* owned = new std::string(std::move(bytes));
    grpc::Slice slice(
        owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
    return grpc::ByteBuffer(&slice, 1);
}

// A received message may be split over several slices; they are joined in order.
std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    (void)buffer.Dump(&slices);
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

// "/brindle.v1.Brindle/Chat" becomes "Chat"; a path without a slash is kept whole.
std::string method_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

class Call;

// Is itself the service registered with the server, so it must outlive the server's shutdown,
// which ~FakeBackend waits for.
struct FakeBackend::Impl : grpc::CallbackGenericService {
    TestPki pki;
    int port = 0;
    std::unique_ptr<grpc::Server> server;

    // Guards the four containers below and the contents of the log entries. Mutable because the
    // const readers lock it as well.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::deque<Reply>> scripts;
    std::map<std::string, Reply> defaults;
    // Shared with the Call, so an entry stays readable after reap() has destroyed its Call.
    std::vector<std::shared_ptr<LoggedCall>> log;
    // Owns the reactors. gRPC holds plain pointers to them, so one may leave only when finished()
    // is true.
    std::vector<std::unique_ptr<Call>> live;

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

    // Queued replies are used up first, then the default is copied for each further call. With A
    // and B queued and C as default, four calls get A, B, C, C.
    Reply take_reply(const std::string& method) {
        std::lock_guard guard(mutex);
        auto& queue = scripts[method];
        if (!queue.empty()) {
            Reply r = std::move(queue.front());
            queue.pop_front();
            return r;
        }
        if (auto it = defaults.find(method); it != defaults.end()) return it->second;
        return Reply::status(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                             "no answer scripted for " + method);
    }

    // Changes one log entry under the lock and wakes waiters.
    template <class F>
    void update(LoggedCall& entry, F&& change) {
        {
            // `change` runs under the lock, so it must not call anything that takes this mutex
            // again.
            std::lock_guard guard(mutex);
            change(entry);
        }
        changed.notify_all();
    }

    void reap();
};

// One call: reads every request, then plays its reply. Plain replies are
// played from gRPC's callbacks; replies with pauses, stalls or a hook run on
// a thread of their own that waits between steps.
class Call final : public grpc::ServerGenericBidiReactor {
  public:
    // Locks the backend's mutex to log the call, so the caller must not hold it. The entry appears
    // before any request has been read, which puts the log in order of arrival.
    Call(FakeBackend::Impl& impl, grpc::GenericCallbackServerContext* ctx)
        : impl_(impl), ctx_(ctx), entry_(std::make_shared<LoggedCall>()) {
        entry_->method = method_name(ctx->method());
        for (const auto& [k, v] : ctx->client_metadata())
            entry_->metadata.emplace_back(std::string(k.data(), k.size()),
                                          std::string(v.data(), v.size()));
        auto deadline = ctx->deadline();
        // gRPC reports a missing deadline as the largest time point.
        if (deadline != std::chrono::system_clock::time_point::max()) entry_->deadline = deadline;
        entry_->received = std::chrono::system_clock::now();
        {
            std::lock_guard guard(impl_.mutex);
            impl_.log.push_back(entry_);
        }
        impl_.changed.notify_all();
        StartRead(&incoming_);
    }

    // A thread that has run to its end is still joinable, and destroying it unjoined would
    // terminate the program.
    ~Call() override {
        if (worker_.joinable()) worker_.join();
    }

    // Both flags are needed: OnDone can arrive while the worker is still returning from finish(),
    // and until OnDone gRPC still uses this object.
    bool finished() {
        std::lock_guard guard(mutex_);
        return done_ && !working_;
    }

    void OnReadDone(bool ok) override {
        if (ok) {
            // The bytes are copied out first because the next read fills the same buffer.
            impl_.update(*entry_,
                         [&](LoggedCall& e) { e.requests.push_back(to_string(incoming_)); });
            StartRead(&incoming_);
            return;
        }
        // A failed read means that no more requests will come. The reply is chosen only now, so
        // one scripted while the client was still sending counts.
        reply_ = impl_.take_reply(entry_->method);
        for (auto& m : reply_.messages) outgoing_.push_back(to_buffer(std::move(m)));
        // Has to come before the first write, which sends the initial metadata.
        for (const auto& [k, v] : reply_.initial_metadata) ctx_->AddInitialMetadata(k, v);
        if (reply_.stall || reply_.before || reply_.gap.count() > 0) {
            // Set before the thread exists: slow_ makes OnWriteDone report to the worker instead
            // of writing on, and working_ keeps reap() from destroying the call.
            std::lock_guard guard(mutex_);
            slow_ = true;
            working_ = true;
            worker_ = std::thread([this] { play_slowly(); });
            return;
        }
        write_next();
    }

    void OnWriteDone(bool ok) override {
        bool slow;
        {
            std::lock_guard guard(mutex_);
            slow = slow_;
        }
        if (slow) {
            {
                std::lock_guard guard(mutex_);
                write_done_ = true;
                write_ok_ = ok;
            }
            wake_.notify_all();
            return;
        }
        if (!ok) {
            finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
            return;
        }
        write_next();
    }

    // Ends a pause or a stall on the worker. Plain replies do not look at cancelled_; they end
    // through a failed write or their normal finish.
    void OnCancel() override {
        impl_.update(*entry_, [](LoggedCall& e) { e.cancelled = true; });
        {
            std::lock_guard guard(mutex_);
            cancelled_ = true;
        }
        wake_.notify_all();
    }

    void OnDone() override {
        // The log is updated before done_ is set, since from then on reap() may destroy this
        // object.
        impl_.update(*entry_, [](LoggedCall& e) { e.done = true; });
        std::lock_guard guard(mutex_);
        done_ = true;
    }

  private:
    // Keeps one write in flight, as gRPC requires. With two messages, OnReadDone sends the first,
    // OnWriteDone the second, and the next OnWriteDone finds next_ at 2 and finishes. Without
    // messages the status goes out at once.
    void write_next() {
        if (next_ < outgoing_.size()) {
            StartWrite(&outgoing_[next_++]);
            return;
        }
        finish(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
    }

    // May run only once per call, so its callers return right after it. Trailers are added first
    // because Finish sends them with the status.
    void finish(const grpc::Status& status) {
        for (const auto& [k, v] : reply_.trailers) ctx_->AddTrailingMetadata(k, v);
        Finish(status);
    }

    // False when the client cancelled first.
    bool wait_gap(std::chrono::milliseconds gap) {
        std::unique_lock guard(mutex_);
        return !wake_.wait_for(guard, gap, [&] { return cancelled_; });
    }

    void play_slowly() {
        // Runs with no lock held, so the hook may use the backend. This call's reply is already
        // taken; what the hook scripts serves later calls.
        if (reply_.before) reply_.before();
        for (auto& message : outgoing_) {
            if (reply_.gap.count() > 0 && !wait_gap(reply_.gap)) {
                finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
                end_work();
                return;
            }
            {
                // Cleared before StartWrite, because OnWriteDone may run before StartWrite
                // returns. A later reset would wipe out its signal and the wait would never end.
                std::lock_guard guard(mutex_);
                write_done_ = false;
            }
            StartWrite(&message);
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [&] { return write_done_; });
            if (!write_ok_) {
                // end_work() takes the same mutex, so holding it here would deadlock.
                guard.unlock();
                finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
                end_work();
                return;
            }
        }
        // The reply's own code and message are not used on this path.
        if (reply_.stall) {
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [&] { return cancelled_; });
            guard.unlock();
            finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
            end_work();
            return;
        }
        finish(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
        end_work();
    }

    void end_work() {
        std::lock_guard guard(mutex_);
        working_ = false;
    }

    FakeBackend::Impl& impl_;
    grpc::GenericCallbackServerContext* ctx_;
    std::shared_ptr<LoggedCall> entry_;
    grpc::ByteBuffer incoming_;
    Reply reply_;
    std::vector<grpc::ByteBuffer> outgoing_;
    std::size_t next_ = 0;

    // Guards the flags below. reap() takes it while holding the backend's mutex, so never take
    // that one while holding this one.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool write_done_ = false;
    bool write_ok_ = true;
    bool slow_ = false;
    bool working_ = false;
    bool done_ = false;
    std::thread worker_;
};

grpc::ServerGenericBidiReactor* FakeBackend::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
    // Finished calls are cleared away only when a new one arrives; the last ones stay until
    // ~FakeBackend.
    reap();
    auto call = std::make_unique<Call>(*this, ctx);
    Call* raw = call.get();
    // Locked only after the Call is built, as its constructor takes the same mutex.
    std::lock_guard guard(mutex);
    live.push_back(std::move(call));
    return raw;
}

void FakeBackend::Impl::reap() {
    std::vector<std::unique_ptr<Call>> over;
    {
        std::lock_guard guard(mutex);
        for (auto it = live.begin(); it != live.end();) {
            if ((*it)->finished()) {
                over.push_back(std::move(*it));
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock: a destructor joins its thread.
}

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
    impl_->pki = make_test_pki();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({impl_->pki.server_key_pem, impl_->pki.server_cert_pem});
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which BuildAndStart stores in impl_->port.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &impl_->port);
    // -1 lifts gRPC's size limits, so that a size error comes from the client's limit.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    // The client pings idle connections every 30 s; a server that counted
    // those as abuse would hang up on it.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
    // Zero strikes means the server never hangs up over too many pings.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.RegisterCallbackGenericService(impl_.get());
    impl_->server = builder.BuildAndStart();
    if (!impl_->server || impl_->port == 0)
        throw std::runtime_error("the fake backend could not listen on 127.0.0.1");
}

FakeBackend::~FakeBackend() {
    // Calls still open (stalls) are cancelled after a short grace.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    impl_->server->Wait();
    std::vector<std::unique_ptr<Call>> calls;
    {
        // Swapped out under the lock but destroyed after it, since each destructor may join a
        // worker.
        std::lock_guard guard(impl_->mutex);
        calls.swap(impl_->live);
    }
}

std::string FakeBackend::address() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& FakeBackend::ca_pem() const {
    return impl_->pki.ca_pem;
}

void FakeBackend::script(std::string method, Reply reply) {
    std::lock_guard guard(impl_->mutex);
    impl_->scripts[std::move(method)].push_back(std::move(reply));
}

void FakeBackend::set_default(std::string method, Reply reply) {
    std::lock_guard guard(impl_->mutex);
    impl_->defaults[std::move(method)] = std::move(reply);
}

// Returns copies, because gRPC's threads go on changing the entries.
std::vector<LoggedCall> FakeBackend::calls() const {
    std::lock_guard guard(impl_->mutex);
    std::vector<LoggedCall> out;
    for (const auto& e : impl_->log) out.push_back(*e);
    return out;
}

std::vector<LoggedCall> FakeBackend::calls(std::string_view method) const {
    std::vector<LoggedCall> out;
    for (auto& c : calls())
        if (c.method == method) out.push_back(std::move(c));
    return out;
}

bool FakeBackend::wait_for(const std::function<bool(const std::vector<LoggedCall>&)>& done,
                           std::chrono::milliseconds limit) const {
    // `done` is called with the mutex held, so it must judge by the snapshot and not call back
    // into the backend. It is tried at once, after each log change and a last time when the limit
    // runs out.
    std::unique_lock guard(impl_->mutex);
    return impl_->changed.wait_for(guard, limit, [&] {
        std::vector<LoggedCall> snapshot;
        for (const auto& e : impl_->log) snapshot.push_back(*e);
        return done(snapshot);
    });
}

}  // namespace fake_backend
