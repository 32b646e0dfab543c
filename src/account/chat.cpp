#include "account/chat.hpp"

#include <variant>

namespace account {

core::Json ChatFrame::to_json() const {
    core::Json frame = core::Json::object();
    switch (kind) {
        case Kind::open:
            frame["kind"] = "open";
            break;
        case Kind::sse:
            frame["kind"] = "sse";
            frame["data"] = data;
            break;
        case Kind::failed:
            frame["kind"] = "failed";
            failure.write_into(frame);
            break;
        case Kind::done:
            frame["kind"] = "done";
            break;
    }
    return frame;
}

bool Chats::Entry::send(const std::stop_token& stop, const ipc::Channel& channel,
                        const core::Json& frame) {
    // Cancelling takes the same lock, so no frame slips out after a cancel
    // has returned.
    std::lock_guard guard(send_mutex_);
    if (stop.stop_requested()) return false;
    return channel.send(frame);
}

void Chats::start(std::uint32_t number, core::TaskPool& pool,
                  std::function<void(std::stop_token, Entry&)> run) {
    auto entry = std::make_shared<Entry>();
    std::lock_guard guard(mutex_);
    entry->handle_ = pool.spawn(
        [entry, run = std::move(run)](std::stop_token stop) { run(std::move(stop), *entry); });
    // A handle already under this number (after the counter wrapped) is let
    // go without stopping its task.
    running_[number] = std::move(entry);
}

void Chats::cancel(std::uint32_t id) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(mutex_);
        auto it = running_.find(id);
        if (it == running_.end()) return;
        entry = std::move(it->second);
        running_.erase(it);
    }
    std::lock_guard send_guard(entry->send_mutex_);
    entry->handle_.cancel();
}

void Chats::finished(std::uint32_t id) {
    std::lock_guard guard(mutex_);
    running_.erase(id);
}

namespace {

struct ChatRun {
    Module& account;
    std::string token;
    std::uint32_t generation;
    ipc::Channel channel;
    std::uint32_t number;
};

class ChatTask {
  public:
    ChatTask(ChatRun run, std::stop_token stop, Chats::Entry& entry)
        : run_(std::move(run)), stop_(std::move(stop)), entry_(entry) {}

    void operator()(const Prepared<pb::ChatRequest>& request) {
        run(request);
        // A cancelled chat's entry was removed by the cancel itself.
        if (!stop_.stop_requested()) run_.account.chats->finished(run_.number);
    }

  private:
    // Frames made from the call's own result go out without the generation
    // check; every other frame goes through relay.
    bool send(const ChatFrame& frame) { return entry_.send(stop_, run_.channel, frame.to_json()); }

    // Sends `frame` while the session the chat started with is still the
    // stored one; otherwise a 409 in its place. False: the chat ends.
    bool relay(const ChatFrame& frame) {
        if (run_.account.session.generation() != run_.generation) {
            send(ChatFrame::failed(Failure::of(account_changed_error())));
            return false;
        }
        return send(frame);
    }

    void run(const Prepared<pb::ChatRequest>& request) {
        auto client = run_.account.backend.client();
        if (!client) {
            relay(ChatFrame::failed(Failure::of(client.error())));
            return;
        }
        ServerStream<pb::ChatEvent> stream = client->chat(request, stop_);
        auto item = stream.next();
        if (stop_.stop_requested()) return;
        if (auto* status = std::get_if<RpcStatus>(&item)) {
            // The call failed before the stream delivered anything: settled
            // like any call (409 first; Unauthenticated forgets the token).
            auto settled = settle_status(run_.account.session, run_.token, status);
            send(ChatFrame::failed(Failure::of(settled.error())));
            return;
        }
        if (auto same = run_.account.session.same_file_account(run_.token); !same) {
            send(ChatFrame::failed(Failure::of(same.error())));
            return;
        }
        if (!relay(ChatFrame::open())) return;

        for (;;) {
            if (std::holds_alternative<ServerStream<pb::ChatEvent>::End>(item)) {
                relay(ChatFrame::done());
                return;
            }
            if (auto* status = std::get_if<RpcStatus>(&item)) {
                if (status->code == static_cast<int>(Code::unauthenticated))
                    run_.account.session.forget_token_if(run_.token);
                send(ChatFrame::failed(Failure::mid_stream(std::move(*status))));
                return;
            }
            auto& event = std::get<pb::ChatEvent>(item);
            // An event without text carries nothing for the page.
            if (event.has_sse() && !relay(ChatFrame::sse(std::move(*event.mutable_sse())))) return;
            item = stream.next();
            if (stop_.stop_requested()) return;
        }
    }

    ChatRun run_;
    std::stop_token stop_;
    Chats::Entry& entry_;
};

}  // namespace

core::Result<std::uint32_t> start_chat(Module& account, core::TaskPool& pool,
                                       std::string_view owner, std::string body,
                                       ipc::Channel channel) {
    auto session = account.session.token_with_generation();
    if (!session) return std::unexpected(sign_in_error());
    auto& [token, generation] = *session;
    if (auto checked = check_session_owner(account, token, owner); !checked)
        return std::unexpected(std::move(checked.error()));
    pb::ChatRequest message;
    message.set_body(std::move(body));
    auto request = streaming_with_token(std::move(message), token);
    if (!request) return std::unexpected(std::move(request.error()));

    std::uint32_t number = account.chats->take_number();
    ChatRun run{account, token, generation, std::move(channel), number};
    account.chats->start(number, pool,
                         [run = std::move(run), request = std::move(*request)](
                             std::stop_token stop, Chats::Entry& entry) mutable {
                             ChatTask(std::move(run), std::move(stop), entry)(request);
                         });
    return number;
}

}  // namespace account
