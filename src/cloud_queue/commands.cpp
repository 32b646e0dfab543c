/*
 * Backs the page's queue commands: handlers share one Commands object, and its methods turn a
 * request into a step on the blocking pool and wait for the outcome. Steps first resolve the
 * owner's queue folder through owned_root(), which is also where ownership is checked, and then
 * call the store functions. An enqueue body is split into header and document before its step
 * starts, while the document bytes stay in the request's buffer. State kept between calls is the
 * set of owners whose queue has been swept, filled by pending().
 */
#include "cloud_queue/commands.hpp"

#include <memory>

#include "account/failure.hpp"
#include "account/json_forms.hpp"
#include "cloud_queue/ids.hpp"
#include "core/json_record.hpp"

namespace cloud_queue {

namespace jr = core::json_reader;
namespace jrec = core::json_record;

namespace {

using H = EnqueueHeader;
// One table serves both to_json() and parse_enqueue_frame(), so the keys written and the keys read
// cannot drift apart. An unset base_sha256 is left out when writing.
const jrec::Table<H> kEnqueueHeader{
    "struct Header",
    {jrec::field<&H::owner>("owner"), jrec::field<&H::id>("id"),
     jrec::field<&H::base_revision>("baseRevision"),
     jrec::field<&H::base_sha256>("baseSha256", jrec::Presence::when_set),
     jrec::field<&H::name>("name")}};

}  // namespace

core::Json to_json(const EnqueueHeader& header) {
    return kEnqueueHeader.write(header);
}

// Splits without copying the document: the result holds the parsed header and an offset into
// `body`. A body starting with the bytes 5, 1, 0, 0 has a header of 5 + 256 = 261 bytes, so its
// document starts at offset 265.
core::Result<EnqueueFrame> parse_enqueue_frame(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return core::fail_status(400, "invalid backup frame");
    // Widened before shifting: a plain byte would be promoted to signed int, and shifting it by 24
    // could reach the sign bit.
    std::uint32_t length = std::uint32_t(body[0]) | std::uint32_t(body[1]) << 8 |
                           std::uint32_t(body[2]) << 16 | std::uint32_t(body[3]) << 24;
    // The 4 is taken from the size, which is known to be at least 4, so the subtraction cannot
    // wrap. A header that fills the rest exactly passes and leaves an empty document.
    if (length > kMaxHeaderBytes || body.size() - 4 < length)
        return core::fail_status(400, "invalid backup frame");

    EnqueueFrame frame;
    auto read = jr::parse_as(core::as_text(body.subspan(4, length)), [&](const jr::Node& node) {
        return kEnqueueHeader.read_into(node, frame.header);
    });
    // The reader's own text stays here: the page only learns that the
    // header was not one.
    if (!read) return core::fail_status(400, "invalid backup metadata");
    // Counted from the start of the body, length prefix included. It is at most body.size(), which
    // keeps the later subspan() within range.
    frame.document_offset = 4 + length;
    return frame;
}

// With `after_sign_out` the session is not asked at all and the path is simply built, so the
// caller must have established the recent sign-out itself.
core::Result<std::filesystem::path> Commands::owned_root(std::string_view owner,
                                                         bool after_sign_out) {
    if (!after_sign_out) {
        auto owned = host_.session.file_owner(host_.data_dir, owner);
        if (!owned) return std::unexpected(std::move(owned.error()));
    }
    return root(host_.data_dir, owner);
}

// Asking also marks the owner, before the sweep has run. The mutex is needed because steps of
// several commands can ask at the same time.
bool Commands::first_listing(std::string_view owner) {
    std::lock_guard guard(swept_mutex_);
    return swept_.emplace(owner).second;
}

core::Result<Pending> Commands::enqueue(ipc::Payload payload, std::stop_token stop) {
    if (!ipc::raw_body(payload)) return core::fail_status(400, "backup frame required");
    // The body (owned or shared) stays with the step that reads it.
    auto held = std::make_shared<const ipc::Payload>(std::move(payload));
    // Taken from `held`, since `payload` has been moved from. The span owns nothing, so the step
    // captures `held` next to it to keep the bytes alive.
    const std::span<const std::uint8_t> body = *ipc::raw_body(*held);
    auto frame = parse_enqueue_frame(body);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // The document stays where the request put it; the step reads it there.
    return blocking(host_.blocking, stop,
                    [this, held, body, frame = std::move(*frame)](
                        std::stop_token task_stop) -> core::Result<Pending> {
                        const EnqueueHeader& h = frame.header;
                        // Right after a sign-out the page may still be saving what the user
                        // typed: that is queued without a session.
                        bool after_sign_out = host_.session.signed_out_recently(h.owner);
                        // Whether the sign-out is recent is decided when the step runs, not when
                        // the request arrived.
                        auto queue = owned_root(h.owner, after_sign_out);
                        if (!queue) return std::unexpected(std::move(queue.error()));
                        auto document = body.subspan(frame.document_offset);
                        // The namespace is spelled out because a bare enqueue would find this
                        // member function.
                        return cloud_queue::enqueue(*queue, h.id, h.base_revision, h.base_sha256,
                                                    h.name, document, task_stop);
                    });
}

core::Result<std::vector<Pending>> Commands::pending(std::string_view owner, std::stop_token stop) {
    // The owner is copied into the step, which runs on the pool and should not lean on the
    // caller's view.
    return blocking(host_.blocking, stop,
                    [this, owner = std::string(owner)](
                        std::stop_token task_stop) -> core::Result<std::vector<Pending>> {
                        auto queue = owned_root(owner, false);
                        if (!queue) return std::unexpected(std::move(queue.error()));
                        // Held until the list is built, so sweep and listing see one state of the
                        // queue.
                        auto lock = lock_files(*queue, task_stop);
                        if (!lock) return std::unexpected(std::move(lock.error()));
                        // Once per account and process; a failed sweep is not
                        // tried again before the next start.
                        if (first_listing(owner))
                            (void)sweep(*queue, std::chrono::system_clock::now());
                        return records(*queue);
                    });
}

core::Result<core::Bytes> Commands::read(std::string_view owner, std::string_view id,
                                         std::string_view version, std::stop_token stop) {
    // Both strings go on to select files in the queue folder, so they are checked before a step is
    // even started.
    if (!valid_id(id) || !valid_id(version))
        return core::fail_status(400, "invalid backup document");
    return blocking(
        host_.blocking, stop,
        [this, owner = std::string(owner), id = std::string(id),
         version = std::string(version)](std::stop_token task_stop) -> core::Result<core::Bytes> {
            auto queue = owned_root(owner, false);
            if (!queue) return std::unexpected(std::move(queue.error()));
            Pending record;
            {
                auto lock = lock_files(*queue, task_stop);
                if (!lock) return std::unexpected(std::move(lock.error()));
                auto found = read_record(manifest(*queue, id));
                if (!found) return std::unexpected(std::move(found.error()));
                // No record, another version and a finished version get the same answer. If the
                // page asks for version A after B was queued, the record names B and the page gets
                // this 404.
                if (!*found || (*found)->version != version || !(*found)->pending)
                    return core::fail_status(404, "queued save replaced");
                record = std::move(**found);
            }
            // Read after the lock is let go: a version replaced meanwhile has
            // lost its content file, so this fails rather than answer other
            // content.
            return queued_bytes(*queue, record);
        });
}

core::Result<std::optional<std::string>> Commands::legacy_id(std::string_view owner,
                                                             std::string_view path,
                                                             std::stop_token stop) {
    // The step ignores its stop token and takes no queue lock, unlike pending() and read().
    return blocking(host_.blocking, stop,
                    [this, owner = std::string(owner), path = std::string(path)](
                        std::stop_token) -> core::Result<std::optional<std::string>> {
                        auto queue = owned_root(owner, false);
                        if (!queue) return std::unexpected(std::move(queue.error()));
                        return cloud_queue::legacy_id(*queue, path);
                    });
}

// The handlers share ownership of one Commands object, so it lives as long as they do and they see
// the same swept set. Separate objects would sweep an owner's queue more than once per process.
void register_commands(ipc::Registry& registry, Host host) {
    using ipc::Answer;
    using ipc::Runs;
    auto commands = std::make_shared<Commands>(std::move(host));

    registry.add<ipc::Raw>("cloud_queue_enqueue", Runs::task, {""}, [commands](ipc::Raw raw) {
        return account::guarded([&] {
            return account::json_answer(
                commands->enqueue(std::move(raw.payload), core::current_stop_token()));
        });
    });
    registry.add<std::string>(
        "cloud_queue_pending", Runs::task, {"owner"}, [commands](std::string owner) {
            return account::guarded([&] {
                auto list = commands->pending(owner, core::current_stop_token());
                if (!list) return account::Failure::of(list.error()).answer();
                // Created as an array up front, so an empty queue answers [] rather than null.
                core::Json out = core::Json::array();
                for (const Pending& r : *list) out.push_back(to_json(r));
                return Answer::ok(std::move(out));
            });
        });
    registry.add<std::string, std::string, std::string>(
        "cloud_queue_read", Runs::task, {"owner", "id", "version"},
        [commands](std::string owner, std::string id, std::string version) {
            return account::guarded([&] {
                return account::raw_answer(
                    commands->read(owner, id, version, core::current_stop_token()));
            });
        });
    registry.add<std::string, std::string>(
        "cloud_queue_legacy_id", Runs::task, {"owner", "path"},
        [commands](std::string owner, std::string path) {
            return account::guarded([&] {
                auto id = commands->legacy_id(owner, path, core::current_stop_token());
                if (!id) return account::Failure::of(id.error()).answer();
                // A path without a legacy id is a successful null; failures were answered above.
                return Answer::ok(*id ? core::Json(**id) : core::Json(nullptr));
            });
        });
}

}  // namespace cloud_queue
