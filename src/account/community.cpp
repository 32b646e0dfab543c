/*
 * Lists, previews, updates, uploads and receives community forms. Listing and previewing work
 * without an owner; the other calls need a session. An upload arrives as one binary frame, which
 * read_community_upload cuts into header, file and preview. Receiving collects a stream into one
 * buffer, checking each part against the announced size and reporting progress on a channel. A
 * StallWatch thread runs beside that loop and stops the stream when parts cease to come, so the
 * loop rearms it after each accepted part.
 */
#include "account/community.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/json_forms.hpp"
#include "account/storage.hpp"
#include "account/storage_commands.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "core/stop.hpp"

namespace account {

namespace {

namespace jr = core::json_reader;
namespace jrec = core::json_record;

using H = CommunityHeader;
// One table serves both directions: to_json writes with it and read_community_upload reads with
// it, so the JSON keys cannot drift apart. A new header field has to be added here as well as to
// the struct.
const jrec::Table<H> kCommunityHeader{
    "struct Header",
    {jrec::field<&H::owner>("owner"), jrec::field<&H::id>("id"), jrec::field<&H::name>("name"),
     jrec::field<&H::category>("category"), jrec::field<&H::description>("description"),
     jrec::field<&H::agreed>("agreed"), jrec::field<&H::preview_size>("previewSize"),
     jrec::field<&H::replaces>("replaces")}};

core::Error bad_upload() {
    return core::Error::with_status(400, std::string(kBadUploadText));
}
core::Error incomplete_form() {
    return core::Error::with_status(502, std::string(kIncompleteFormText));
}

std::chrono::milliseconds stall_limit(const Module& account) {
#if defined(SORREL_TEST_SEAMS)
    // The override is compiled in only with SORREL_TEST_SEAMS; other builds use the constant.
    if (account.form_stall_limit) return *account.form_stall_limit;
#else
    (void)account;
#endif
    return kFormStallLimit;
}

// A browsing call: without an owner a plain request, whose status is the
// answer as it stands (nothing is settled against a session that was never
// asked); with one, the authenticated road.
template <class R, class M, class Call>
core::Result<R> browse(Module& account, std::string_view owner, M message, Call&& call) {
    if (!owner.empty()) return authenticated<R>(account, owner, std::move(message), call);
    CallResult<R> result = call(plain(std::move(message)));
    if (!result) return std::unexpected(backend_error(std::move(result.error())));
    return std::move(result->message);
}

// Stops a stream that stays silent: `token()` is requested once `limit`
// passes without a rearm(), or as soon as `outer` is.
class StallWatch {
  public:
    // Members are initialised in the order they are declared, not in the order of this list, so
    // thread_ starts after the deadline, flag and stop source are ready. The clock runs from
    // construction, which means that the wait for the first part is limited too.
    StallWatch(std::chrono::milliseconds limit, std::stop_token outer)
        : limit_(limit),
          deadline_(std::chrono::steady_clock::now() + limit),
          stop_(std::move(outer)),
          thread_([this](std::stop_token done) { watch(done); }) {}

    std::stop_token token() const { return stop_.token(); }
    bool fired() const { return fired_.load(); }
    // Only moves the deadline and does not wake the thread. With a limit of 30 seconds and a rearm
    // at second 10, the thread wakes at 30, finds the deadline at 40 and waits again until then.
    void rearm() {
        std::lock_guard guard(mutex_);
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }

  private:
    void watch(std::stop_token done) {
        std::unique_lock guard(mutex_);
        for (;;) {
            // A copy taken under the lock; comparing it with deadline_ after the wait shows
            // whether a rearm came in between. The wait itself releases the lock, so rearm() is
            // not held up.
            const auto deadline = deadline_;
            // Wakes when the deadline passes; a rearm meanwhile moved it.
            wake_.wait_until(guard, done, deadline, [] { return false; });
            // Set when the watch is destroyed: the thread leaves without firing, and the
            // destructor does not have to wait for the deadline.
            if (done.stop_requested()) return;
            if (deadline_ == deadline) {
                // Set before the stop is requested, so that a reader woken by the stop already
                // sees fired() as true and can tell a stall from a stop that came from outside.
                fired_ = true;
                stop_.request_stop();
                return;
            }
        }
    }

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point deadline_;
    // Atomic because fired() reads it without taking mutex_, which guards deadline_.
    std::atomic<bool> fired_{false};
    core::LinkedStop stop_;
    // Last: stopped and joined before the rest goes.
    std::jthread thread_;
};

// The stream of one form's parts, assembled, inside the session guard.
core::Result<core::Bytes> receive_parts(Module& account, std::string_view owner, std::string id,
                                        const ipc::Channel& progress, std::stop_token stop) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto token = authenticated_session(account, owner);
    if (!token) return std::unexpected(std::move(token.error()));
    pb::CommunityFormId message;
    message.set_id(std::move(id));
    auto request = with_token(std::move(message), *token);
    if (!request) return std::unexpected(std::move(request.error()));

    // Declared before the stream, so it is destroyed after it and the token the stream was given
    // has a live source throughout.
    StallWatch watch(stall_limit(account), std::move(stop));
    ServerStream<pb::CommunityFilePart> stream =
        client->receive_community_form(*request, watch.token());
    if (auto opened = settle_status(account.session, *token, nullptr); !opened)
        return std::unexpected(std::move(opened.error()));

    core::Bytes buffer;
    std::optional<std::int64_t> expected;
    for (bool first = true;; first = false) {
        auto item = stream.next();
        // Comes before the item is looked at: after a stall the stream may well end with a status,
        // which would otherwise be reported as an ordinary stream error.
        if (watch.fired()) return std::unexpected(incomplete_form());
        if (auto* status = std::get_if<RpcStatus>(&item)) {
            // Failing before anything arrived is the call's own failure,
            // settled like any call's.
            if (first)
                return std::unexpected(
                    std::move(settle_status(account.session, *token, status).error()));
            return std::unexpected(mid_stream_error(std::move(*status)));
        }
        if (std::holds_alternative<ServerStream<pb::CommunityFilePart>::End>(item)) {
            // A clean end is not enough. No part at all leaves expected empty, and a stream cut
            // short leaves fewer bytes than announced; both count as incomplete.
            if (!expected || static_cast<std::uint64_t>(*expected) != buffer.size())
                return std::unexpected(incomplete_form());
            return buffer;
        }
        const auto& part = std::get<pb::CommunityFilePart>(item);
        // Each part repeats the size of the whole form, not its own length. It must be in range
        // and the same in every part.
        const std::int64_t size = part.size();
        if (size < 1 || size > static_cast<std::int64_t>(kFormFileLimit))
            return std::unexpected(incomplete_form());
        if (expected && *expected != size) return std::unexpected(incomplete_form());
        // Checked before the bytes are added: with a size of 10 and 8 bytes held, a part of 3
        // would make 11 and is refused.
        if (buffer.size() + part.data().size() > static_cast<std::uint64_t>(size))
            return std::unexpected(incomplete_form());
        // Reserved once, on the first part, after the range check has bounded the size by
        // kFormFileLimit.
        if (!expected) buffer.reserve(static_cast<std::size_t>(size));
        expected = size;
        const auto data = core::as_bytes(part.data());
        buffer.insert(buffer.end(), data.begin(), data.end());
        // Held at 99 even when the last byte is in, since the form is complete only when the
        // stream ends cleanly. With a size of 3,000,000, the first 1,000,000 bytes give 33.
        const std::uint64_t percent =
            std::min<std::uint64_t>(buffer.size() * 100 / static_cast<std::uint64_t>(size), 99);
        if (!progress.send(core::Json(percent)))
            return core::fail("the page no longer listens on " + progress.key());
        // Comes after the progress message, so the next part gets the full limit from here on.
        watch.rearm();
    }
}

}  // namespace

core::Json to_json(const CommunityHeader& header) {
    return kCommunityHeader.write(header);
}

core::Result<CommunityUpload> read_community_upload(std::span<const std::uint8_t> body) {
    // subspan does no range check of its own, so the length given by header_length has to lie
    // within the body after its 4 leading bytes.
    auto length = header_length(body);
    if (!length || *length > kFormHeaderLimit) return std::unexpected(bad_upload());
    auto header = jr::parse_as(core::as_text(body.subspan(4, *length)),
                               [](const jr::Node& node) { return kCommunityHeader.read(node); });
    if (!header) return std::unexpected(bad_upload());
    const std::uint64_t preview_size = header->preview_size;
    CommunityUpload upload;
    upload.owner = std::move(header->owner);
    pb::CommunityUploadRequest& r = upload.request;
    r.set_id(std::move(header->id));
    r.set_name(std::move(header->name));
    r.set_category(std::move(header->category));
    r.set_description(std::move(header->description));
    r.set_agreed(header->agreed);
    r.set_replaces(std::move(header->replaces));

    const std::size_t rest = body.size() - 4 - *length;
    // The preview size is what the page claims. Comparing it with rest first keeps the unsigned
    // subtraction below from wrapping around.
    if (preview_size > rest || preview_size > kFormPreviewLimit)
        return std::unexpected(bad_upload());
    const std::size_t file_size = rest - preview_size;
    // The file may not be empty, but the preview may: a preview size of 0 passes both checks.
    if (file_size == 0 || file_size > kFormFileLimit) return std::unexpected(bad_upload());
    const char* bytes = reinterpret_cast<const char*>(body.data());
    // The frame is 4 length bytes, the header, the file, then the preview. With a body of 10,204
    // bytes, a header of 200 and a preview of 3,000, the file is 7,000 bytes from offset 204 and
    // the preview starts at 7,204. Both setters copy, so the upload does not depend on the body
    // afterwards.
    r.set_file(bytes + 4 + *length, file_size);
    r.set_preview(bytes + body.size() - preview_size, preview_size);
    return upload;
}

core::Result<pb::CommunityFormList> community_list(Module& account, std::string_view owner,
                                                   std::string view, std::string query,
                                                   std::string category, bool recent,
                                                   std::string cursor) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::CommunityListRequest message;
    message.set_view(std::move(view));
    message.set_query(std::move(query));
    message.set_category(std::move(category));
    message.set_recent(recent);
    message.set_cursor(std::move(cursor));
    return browse<pb::CommunityFormList>(account, owner, std::move(message),
                                         [&](const Prepared<pb::CommunityListRequest>& r) {
                                             return client->list_community_forms(r);
                                         });
}

core::Result<core::Bytes> community_preview(Module& account, std::string_view owner,
                                            std::string id) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::CommunityFormId message;
    message.set_id(std::move(id));
    auto preview = browse<pb::CommunityPreview>(
        account, owner, std::move(message),
        [&](const Prepared<pb::CommunityFormId>& r) { return client->get_community_preview(r); });
    if (!preview) return std::unexpected(std::move(preview.error()));
    // These bytes still belong to the reply, which ends with this function, so they are copied
    // out.
    const auto bytes = core::as_bytes(preview->image());
    return core::Bytes(bytes.begin(), bytes.end());
}

// Unlike listing and previewing, this goes through authenticated() even for an empty owner. The
// action and value are passed on unchecked.
core::Result<pb::CommunityForm> community_update(Module& account, std::string_view owner,
                                                 std::string id, std::string action,
                                                 std::string value) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::CommunityFormUpdate message;
    message.set_id(std::move(id));
    message.set_action(std::move(action));
    message.set_value(std::move(value));
    return authenticated<pb::CommunityForm>(account, owner, std::move(message),
                                            [&](const Prepared<pb::CommunityFormUpdate>& r) {
                                                return client->update_community_form(r);
                                            });
}

core::Result<pb::CommunityForm> community_upload(Module& account, const ipc::Raw& raw) {
    const auto body = raw.bytes();
    if (!body) return std::unexpected(bad_upload());
    // The whole frame is checked before the backend or the session is asked.
    auto upload = read_community_upload(*body);
    if (!upload) return std::unexpected(std::move(upload.error()));
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    // The owner comes from the frame's header, as the command has no separate owner argument.
    return authenticated<pb::CommunityForm>(account, upload->owner, std::move(upload->request),
                                            [&](const Prepared<pb::CommunityUploadRequest>& r) {
                                                return client->upload_community_form(r);
                                            });
}

core::Result<core::Bytes> community_receive(Module& account, std::string_view owner, std::string id,
                                            const ipc::Channel& progress, std::stop_token stop) {
    // backup_transfer passes in a stop token of its own, and that one reaches the stall watch and
    // through it the stream. id is moved inside the callback, so the callback is good for one run.
    return backup_transfer(account.session, std::move(stop), [&](std::stop_token transfer) {
        return receive_parts(account, owner, std::move(id), progress, std::move(transfer));
    });
}

void register_community_commands(ipc::Registry& registry, Module& account) {
    using ipc::Runs;
    Module* m = &account;
    registry.add<std::string, std::string, std::string, std::string, bool, std::string>(
        "community_list", Runs::task, {"owner", "view", "query", "category", "recent", "cursor"},
        [m](std::string owner, std::string view, std::string query, std::string category,
            bool recent, std::string cursor) {
            return guarded([&] {
                return json_answer(community_list(*m, owner, std::move(view), std::move(query),
                                                  std::move(category), recent, std::move(cursor)));
            });
        });
    registry.add<std::string, std::string>(
        "community_preview", Runs::task, {"owner", "id"}, [m](std::string owner, std::string id) {
            return guarded([&] { return raw_answer(community_preview(*m, owner, std::move(id))); });
        });
    registry.add<std::string, std::string, std::string, std::string>(
        "community_update", Runs::task, {"owner", "id", "action", "value"},
        [m](std::string owner, std::string id, std::string action, std::string value) {
            return guarded([&] {
                return json_answer(community_update(*m, owner, std::move(id), std::move(action),
                                                    std::move(value)));
            });
        });
    // Takes the whole raw body as its single argument, hence the empty name.
    registry.add<ipc::Raw>("community_upload", Runs::task, {""}, [m](ipc::Raw raw) {
        return guarded([&] { return json_answer(community_upload(*m, raw)); });
    });
    registry.add<std::string, std::string, ipc::Channel>(
        "community_receive", Runs::task, {"owner", "id", "progress"},
        [m](std::string owner, std::string id, ipc::Channel progress) {
            return guarded([&] {
                // The form is answered as raw bytes, while progress goes separately over the
                // channel during the transfer.
                return raw_answer(community_receive(*m, owner, std::move(id), progress,
                                                    core::current_stop_token()));
            });
        });
}

}  // namespace account
