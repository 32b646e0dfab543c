// The backend client against the fake backend on loopback (TLS):
//   account_me_round_trip: account_me through the dispatcher (session read,
//     bearer and deadline, the call layer, settling, the answer's JSON) beside
//     the same Me call made with a bare generated stub on the same channel.
//   chat_frames: frames of one chat_stream delivered to a channel beside the
//     same stream read with a bare stub.
//   sync_pull_64mib: sync_pull of one record whose 64 MiB value the backend
//     held back (PullSync, then 32 ReadSyncValue pieces of 2 MiB into one
//     buffer, the UTF-8 check, the answer's JSON) beside the same PullSync and
//     pieces read with a bare stub into one buffer.
//   community_receive_10mb: community_receive of a 10,000,000-byte form in
//     64 KiB parts (session guard, stall watch, progress on a channel, the raw
//     answer) beside the same stream read with a bare stub.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>

#include "account/commands.hpp"
#include "brindle/v1/brindle.grpc.pb.h"
#include "cloud_queue/locks.hpp"
#include "fake_backend.hpp"
#include "ipc/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "transfer_peers.hpp"

namespace {

namespace pb = account::pb;
// One chat stream in the fake's answer holds this many events, and both chat benchmarks multiply
// their iterations by it, so the reported rate is events per second.
constexpr int kChatEvents = 1000;
// 64u << 20 is 67,108,864 bytes and a piece is 2,097,152, so exactly 32 pieces make up the value.
// Keep the first a multiple of the second: the fake sends whole pieces, and a remainder would push
// the assembled value past the declared size.
constexpr std::size_t kHeldBack = 64u << 20;
constexpr std::size_t kPiece = 2u << 20;
constexpr std::int64_t kForm = 10'000'000;
// 10,000,000 bytes in parts of 65,536 give 153 parts: 152 full ones (9,961,472 bytes) and a last
// one of 38,528.
constexpr std::size_t kFormPart = 64u << 10;

// Counts frames and wakes the benchmark when a chat is done.
class FrameCounter final : public ipc::ChannelSink {
  public:
    // The dispatcher side calls this while the benchmark thread may be waiting, so the count and
    // the flag change only under the mutex. Non-object values return before the lock and leave
    // both untouched. An object frame has to carry a string "kind"; "done" and "failed" both end
    // the wait, so a failed chat still wakes the benchmark.
    bool send(std::uint32_t, const core::Json& frame) override {
        if (!frame.is_object()) return true;  // a progress value
        std::lock_guard guard(mutex_);
        ++frames_;
        const auto& kind = frame["kind"].get_ref<const std::string&>();
        if (kind == "done" || kind == "failed") {
            finished_ = true;
            changed_.notify_all();
        }
        return true;
    }
    // Call this before starting a chat, not after: finished_ stays true from the previous one, and
    // wait_done would return at once with the old count.
    void reset() {
        std::lock_guard guard(mutex_);
        frames_ = 0;
        finished_ = false;
    }
    // The predicate reads finished_ under the lock, so a last frame that arrived before this call
    // is not missed and the wait returns immediately.
    std::size_t wait_done() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return finished_; });
        return frames_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t frames_ = 0;
    bool finished_ = false;
};

// The fake backend's canned replies and the command side that calls them, shared by all eight
// benchmarks. The base supplies the server, the bare stub and the module, so both halves of a pair
// talk to the same peer. The constructor fills in the replies first and registers the commands
// last.
struct World : bench_support::BackendPeer {
    World() {
        pb::Account account;
        account.set_email("a@example.com");
        account.set_app_account_token("u1");
        // A default reply answers each call of that method the same way, so no iteration has to
        // queue its own. The token "u1" is also the owner the other commands are called with.
        server.set_default("Me", fake_backend::Reply::of(account));
        fake_backend::Reply chat;
        for (int i = 0; i < kChatEvents; ++i) {
            pb::ChatEvent e;
            e.set_sse("data: {\"delta\":\"token " + std::to_string(i) + "\"}");
            // Each event is serialized up front, so building the 1000 messages costs nothing
            // inside the timed loops.
            chat.messages.push_back(e.SerializeAsString());
        }
        server.set_default("Chat", chat);

        pb::PullSyncResponse pulled;
        auto* record = pulled.add_records();
        record->set_kind("conversation");
        record->set_id("c1");
        // The record carries no value, just its size. That is what sends the puller to
        // ReadSyncValue for the content.
        record->set_deferred_value_bytes(kHeldBack);
        server.set_default("PullSync", fake_backend::Reply::of(pulled));
        pb::ReadSyncValueResponse piece;
        // The same 2 MiB comes back whatever offset is asked for, so the value is right in length
        // and not in position. The bytes are plain ASCII, which keeps the UTF-8 check of the
        // command on its success path.
        piece.set_value(std::string(kPiece, 'v'));
        server.set_default("ReadSyncValue", fake_backend::Reply::of(piece));

        fake_backend::Reply form;
        for (std::int64_t sent = 0; sent < kForm; sent += kFormPart) {
            pb::CommunityFilePart part;
            part.set_size(kForm);
            // The last part is cut to what is left: at sent = 9,961,472 this is min(65,536,
            // 38,528) = 38,528, so the parts add up to the size that each of them states.
            part.set_data(std::string(std::min<std::int64_t>(kFormPart, kForm - sent), 'f'));
            form.messages.push_back(part.SerializeAsString());
        }
        server.set_default("ReceiveCommunityForm", form);
        account::register_commands(registry, module, account::Host{tasks, {}});
    }

    // Sends one command through the dispatcher and blocks for its answer. Each request gets the
    // same frame counter as its channel sink, whichever channel number the arguments name, since
    // send ignores the number.
    ipc::Answer call(const std::string& name, core::Json args) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        request.channels = frames;
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }

    std::shared_ptr<FrameCounter> frames = std::make_shared<FrameCounter>();
    // Declaration order matters from here on: the dispatcher is built from the registry and the
    // task pool, so it must come after them, and is then destroyed before them.
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 16}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

World& world() {
    // Built on first use and kept until the process exits. Each benchmark fetches it before its
    // loop, so the setup is not timed.
    static World w;
    return w;
}

void account_me_round_trip_ours(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        ipc::Answer a = w.call("account_me", core::Json::object());
        if (a.is_error()) state.SkipWithError("account_me failed");
    }
}

void account_me_round_trip_reference(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        // A ClientContext serves one call only, so a new one is made per iteration. The deadline
        // is an absolute time and has to be worked out anew with it.
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer t1");
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(240));
        pb::Empty request;
        pb::Account answer;
        if (!w.stub->Me(&context, request, &answer).ok()) state.SkipWithError("Me failed");
    }
}

void chat_frames_ours(benchmark::State& state) {
    World& w = world();
    core::Json args{{"owner", "u1"}, {"body", "q"}, {"onEvent", "__CHANNEL__:1"}};
    for (auto _ : state) {
        w.frames->reset();
        if (w.call("chat_stream", args).is_error()) state.SkipWithError("chat_stream failed");
        // The command's answer alone does not end the iteration. Waiting for the closing frame
        // keeps the delivery of the whole stream inside the timed span, as the reference reads its
        // stream to the end.
        w.frames->wait_done();
    }
    state.SetItemsProcessed(state.iterations() * kChatEvents);
}

void chat_frames_reference(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer t1");
        pb::ChatRequest request;
        request.set_body("q");
        auto reader = w.stub->Chat(&context, request);
        pb::ChatEvent event;
        while (reader->Read(&event)) benchmark::DoNotOptimize(event);
        // Read returns false both at a normal end and when the stream breaks off; only the status
        // from Finish tells the two apart.
        if (!reader->Finish().ok()) state.SkipWithError("Chat failed");
    }
    state.SetItemsProcessed(state.iterations() * kChatEvents);
}

void sync_pull_64mib_ours(benchmark::State& state) {
    World& w = world();
    core::Json args{{"owner", "u1"}, {"kind", "conversation"}, {"since", 0}};
    for (auto _ : state) {
        ipc::Answer a = w.call("sync_pull", args);
        if (a.is_error()) state.SkipWithError(core::dump_json(a.json).c_str());
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(state.iterations() * kHeldBack);
}

void sync_pull_64mib_reference(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer t1");
        pb::PullSyncRequest request;
        request.set_kind("conversation");
        pb::PullSyncResponse pulled;
        if (!w.stub->PullSync(&context, request, &pulled).ok()) state.SkipWithError("PullSync");
        std::string value;
        // Reserving the full size up front means the 32 appends never move the buffer, so the
        // reference pays for one copy per piece and no regrowth.
        value.reserve(kHeldBack);
        pb::ReadSyncValueRequest read;
        read.set_kind("conversation");
        read.set_id("c1");
        // The bytes held so far are the next offset: 0, 2,097,152 and so on up to 65,011,712 for
        // the 32nd piece, after which the size equals kHeldBack and the loop ends.
        while (value.size() < kHeldBack) {
            grpc::ClientContext piece_context;
            piece_context.AddMetadata("authorization", "Bearer t1");
            read.set_offset(static_cast<std::int64_t>(value.size()));
            pb::ReadSyncValueResponse piece;
            if (!w.stub->ReadSyncValue(&piece_context, read, &piece).ok()) {
                state.SkipWithError("ReadSyncValue");
                // Without leaving here a failed read would add nothing, and the loop would ask for
                // the same offset again and again.
                break;
            }
            value.append(piece.value());
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * kHeldBack);
}

void community_receive_10mb_ours(benchmark::State& state) {
    World& w = world();
    // Progress goes to the same counter as chat frames, but its non-object values are not counted,
    // so no reset is needed between iterations.
    core::Json args{{"owner", "u1"}, {"id", "form"}, {"progress", "__CHANNEL__:2"}};
    for (auto _ : state) {
        ipc::Answer a = w.call("community_receive", args);
        if (a.is_error()) state.SkipWithError(core::dump_json(a.json).c_str());
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(state.iterations() * kForm);
}

void community_receive_10mb_reference(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer t1");
        pb::CommunityFormId request;
        request.set_id("form");
        auto reader = w.stub->ReceiveCommunityForm(&context, request);
        std::string file;
        pb::CommunityFilePart part;
        while (reader->Read(&part)) file.append(part.data());
        if (!reader->Finish().ok()) state.SkipWithError("ReceiveCommunityForm");
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(state.iterations() * kForm);
}

}  // namespace

// Wall-clock time is used throughout because much of the work runs on pool and gRPC threads, which
// the benchmark thread's CPU time would leave out.
BENCHMARK(account_me_round_trip_ours)->Name("account_me_round_trip/ours")->UseRealTime();
BENCHMARK(account_me_round_trip_reference)->Name("account_me_round_trip/reference")->UseRealTime();
BENCHMARK(chat_frames_ours)->Name("chat_frames/ours")->UseRealTime();
BENCHMARK(chat_frames_reference)->Name("chat_frames/reference")->UseRealTime();
BENCHMARK(sync_pull_64mib_ours)->Name("sync_pull_64mib/ours")->UseRealTime();
BENCHMARK(sync_pull_64mib_reference)->Name("sync_pull_64mib/reference")->UseRealTime();
BENCHMARK(community_receive_10mb_ours)->Name("community_receive_10mb/ours")->UseRealTime();
BENCHMARK(community_receive_10mb_reference)
    ->Name("community_receive_10mb/reference")
    ->UseRealTime();

BENCHMARK_MAIN();
