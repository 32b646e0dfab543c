/*
 * Relays the cloud catalogue and moves sync records between the page and the backend. The
 * catalogue calls leave the session to authenticated(), while pull and push take the token
 * themselves because follow-up reads need it again. Records that come back, pulled or rejected,
 * pass through read_deferred_values, so callers see complete values. A push goes out either as one
 * message or as a stream drawn part by part from sync_record_parts. The registered handlers turn
 * results into JSON answers and errors into Failure answers.
 */
#include "account/cloud.hpp"

#include <glib.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "account/json_forms.hpp"

namespace account {

namespace {

using Records = google::protobuf::RepeatedPtrField<pb::SyncRecord>;

// The records' JSON form, each value moved into it instead of copied: a
// value may be 128 MiB.
core::Json take_json(Records& records) {
    core::Json out = core::Json::array();
    for (pb::SyncRecord& record : records) {
        std::string value = std::move(*record.mutable_value());
        // A moved-from string holds an unspecified value, so the field is cleared before to_json
        // reads the record. The real value is put into the converted item afterwards.
        record.clear_value();
        core::Json item = to_json(record);
        item["value"] = std::move(value);
        out.push_back(std::move(item));
    }
    return out;
}

// Reads one held-back value of `total` bytes into `record`.
core::Status read_value(Module& account, const pb::brindle_client::BrindleClient& client,
                        std::string_view token, pb::SyncRecord& record, std::uint64_t total) {
    // One buffer of the announced size, reserved once: it never grows or
    // moves, and becomes the record's value without a copy.
    std::string value;
    try {
        // Reserving up front turns a failed allocation into an ordinary error before any request
        // is sent. The caller has already checked that total is at most kHeldBackLimit.
        value.reserve(total);
    } catch (const std::bad_alloc& e) {
        return core::fail(e.what());
    } catch (const std::length_error& e) {
        return core::fail(e.what());
    }
    pb::ReadSyncValueRequest message;
    message.set_kind(record.kind());
    message.set_id(record.id());
    message.set_seq(record.seq());
    // Each round asks for the bytes after those already held, so the buffer's size doubles as the
    // offset. A total of 5,000,000 takes three rounds: offsets 0 and 2,097,152 bring full pieces,
    // and offset 4,194,304 brings the last 805,696 bytes.
    while (value.size() < total) {
        if (auto same = account.session.same_file_account(token); !same) return same;
        message.set_offset(static_cast<std::int64_t>(value.size()));
        auto request = with_token(message, token);
        if (!request) return std::unexpected(std::move(request.error()));
        auto piece = settle_account(account.session, token, client.read_sync_value(*request));
        if (!piece) return std::unexpected(std::move(piece.error()));
        const std::uint64_t expected = std::min<std::uint64_t>(total - value.size(), kSyncPiece);
        // The piece must have exactly the expected length. An empty one would leave value.size()
        // unchanged and the loop would ask for the same offset again and again; a longer one would
        // run past total and the reserved buffer.
        if (piece->value().size() != expected)
            return core::fail_status(502, "invalid sync record body");
        value.append(piece->value());
    }
    const char* end = nullptr;
    // The check waits for the whole value, since a piece may end inside a character: a three-byte
    // character starting at byte 2,097,151 has one byte in the first piece and two in the second.
    if (!g_utf8_validate_len(value.data(), value.size(), &end))
        return core::fail("invalid utf-8 sequence from index " +
                          std::to_string(end - value.data()));
    // The record changes only after everything has arrived and passed the check, so a failed read
    // leaves it as it came. Zero in deferred_value_bytes then marks it complete.
    record.set_value(std::move(value));
    record.set_deferred_value_bytes(0);
    return {};
}

}  // namespace

core::Result<pb::CloudFileList> cloud_file_list(Module& account, std::string_view owner,
                                                std::string cursor) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::CloudFileListRequest message;
    message.set_owner(std::string(owner));
    message.set_cursor(std::move(cursor));
    return authenticated<pb::CloudFileList>(
        account, owner, std::move(message),
        [&](const Prepared<pb::CloudFileListRequest>& r) { return client->list_cloud_files(r); });
}

core::Result<pb::CloudFileVersions> cloud_file_versions(Module& account, std::string_view owner,
                                                        std::string id) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::CloudFileVersionsRequest message;
    message.set_owner(std::string(owner));
    message.set_id(std::move(id));
    return authenticated<pb::CloudFileVersions>(
        account, owner, std::move(message), [&](const Prepared<pb::CloudFileVersionsRequest>& r) {
            return client->list_cloud_file_versions(r);
        });
}

// The fields are forwarded as given, expected_revision included: nothing here compares it with an
// earlier reply.
core::Result<pb::CloudFile> cloud_file_commit(Module& account, std::string_view owner,
                                              std::string id, std::string file_id, std::string name,
                                              std::int64_t expected_revision) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::CloudFileMutation message;
    message.set_owner(std::string(owner));
    message.set_id(std::move(id));
    message.set_file_id(std::move(file_id));
    message.set_name(std::move(name));
    message.set_expected_revision(expected_revision);
    return authenticated<pb::CloudFile>(
        account, owner, std::move(message),
        [&](const Prepared<pb::CloudFileMutation>& r) { return client->commit_cloud_file(r); });
}

core::Status read_deferred_values(Module& account, const pb::brindle_client::BrindleClient& client,
                                  std::string_view token, Records& records) {
    for (pb::SyncRecord& record : records) {
        const std::uint64_t total = record.deferred_value_bytes();
        if (total == 0) continue;
        // Checked before read_value, which reserves the whole announced size at once. The first
        // failure ends the loop: earlier records are filled in by then, later ones are not
        // touched.
        if (total > kHeldBackLimit) return core::fail_status(413, "record is too large");
        if (auto read = read_value(account, client, token, record, total); !read) return read;
    }
    return {};
}

pb::SyncRecordParts sync_record_parts(pb::SyncRecord record) {
    struct State {
        pb::SyncRecord head;
        std::string value;
        std::size_t offset = 0;
        bool head_sent = false;
    };
    // The State is shared, so copies of the returned callable advance one common position instead
    // of each starting over.
    auto state = std::make_shared<State>();
    state->value = std::move(*record.mutable_value());
    state->head = std::move(record);
    state->head.clear_value();
    state->head.set_deferred_value_bytes(state->value.size());
    return [state]() -> std::optional<pb::SyncRecordPart> {
        pb::SyncRecordPart part;
        if (!state->head_sent) {
            state->head_sent = true;
            *part.mutable_record() = std::move(state->head);
            return part;
        }
        // Once the value is used up, further calls give nullopt again. A 5 MiB value yields the
        // head, chunks of 2, 2 and 1 MiB, then nullopt; an empty value yields the head and then
        // nullopt at once.
        if (state->offset >= state->value.size()) return std::nullopt;
        const std::size_t length = std::min(kSyncPiece, state->value.size() - state->offset);
        part.set_chunk(state->value.data() + state->offset, length);
        state->offset += length;
        return part;
    };
}

core::Result<pb::PullSyncResponse> sync_pull(Module& account, std::string_view owner,
                                             std::string kind, std::int64_t since) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto token = checked_session(account, owner);
    if (!token) return std::unexpected(std::move(token.error()));
    if (auto same = account.session.same_file_account(*token); !same)
        return std::unexpected(std::move(same.error()));

    pb::PullSyncRequest message;
    message.set_kind(std::move(kind));
    message.set_since(since);
    message.set_capability_a(true);
    message.set_capability_b(true);
    message.set_capability_c(true);
    auto request = with_token(std::move(message), *token);
    if (!request) return std::unexpected(std::move(request.error()));
    // The long deadline covers this request only; the piece reads that may follow build their own
    // requests and do not inherit it.
    request->options.timeout = kPullDeadline;
    auto pulled = settle_account(account.session, *token, client->pull_sync(*request));
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    if (auto read = read_deferred_values(account, *client, *token, *pulled->mutable_records());
        !read)
        return std::unexpected(std::move(read.error()));
    return std::move(*pulled);
}

core::Result<Records> sync_push(Module& account, std::string_view owner,
                                std::vector<pb::SyncRecord> records) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto token = checked_session(account, owner);
    if (!token) return std::unexpected(std::move(token.error()));

    pb::PushSyncRequest message;
    for (auto& record : records) *message.add_records() = std::move(record);
    message.set_capability_a(true);
    message.set_capability_b(true);
    message.set_capability_c(true);
    if (auto same = account.session.same_file_account(*token); !same)
        return std::unexpected(std::move(same.error()));

    // The road is chosen from the computed length: nothing is encoded here.
    const bool large = message.ByteSizeLong() > kPushLimit && message.records_size() == 1 &&
                       message.records(0).kind() == kLargeRecordKind &&
                       !message.records(0).deleted();
    CallResult<pb::PushSyncResponse> result;
    // Exactly 33,554,432 bytes still go as one message; one byte more makes a lone, undeleted
    // conversation record go as a stream. Several records stay one message whatever their total
    // length. The length counts the whole request, not just the record's value.
    if (large) {
        // The record has to be taken out before Clear(), which would wipe it.
        pb::SyncRecord record = std::move(*message.mutable_records(0));
        message.Clear();
        auto request = streaming_with_token(sync_record_parts(std::move(record)), *token);
        if (!request) return std::unexpected(std::move(request.error()));
        result = client->push_large_sync_record(*request);
    } else {
        auto request = with_token(std::move(message), *token);
        if (!request) return std::unexpected(std::move(request.error()));
        result = client->push_sync(*request);
    }
    auto pushed = settle_account(account.session, *token, std::move(result));
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    // A rejected record can come back with its value held back, just like a pulled one. With
    // nothing rejected the list is empty and no read is made.
    if (auto read = read_deferred_values(account, *client, *token, *pushed->mutable_rejected());
        !read)
        return std::unexpected(std::move(read.error()));
    return std::move(*pushed->mutable_rejected());
}

void register_cloud_commands(ipc::Registry& registry, Module& account) {
    using ipc::Runs;
    // The handlers keep this bare pointer, so account must outlive their use. The names in each
    // braced list line up, by position, with the handler's parameters.
    Module* m = &account;
    registry.add<std::string, std::string>(
        "cloud_file_list", Runs::task, {"owner", "cursor"},
        [m](std::string owner, std::string cursor) {
            return guarded(
                [&] { return json_answer(cloud_file_list(*m, owner, std::move(cursor))); });
        });
    registry.add<std::string, std::string>(
        "cloud_file_versions", Runs::task, {"owner", "id"}, [m](std::string owner, std::string id) {
            return guarded(
                [&] { return json_answer(cloud_file_versions(*m, owner, std::move(id))); });
        });
    registry.add<std::string, std::string, std::string, std::string, std::int64_t>(
        "cloud_file_commit", Runs::task, {"owner", "id", "fileId", "name", "expectedRevision"},
        [m](std::string owner, std::string id, std::string file_id, std::string name,
            std::int64_t expected_revision) {
            return guarded([&] {
                return json_answer(cloud_file_commit(*m, owner, std::move(id), std::move(file_id),
                                                     std::move(name), expected_revision));
            });
        });
    registry.add<std::string, std::string, std::int64_t>(
        "sync_pull", Runs::task, {"owner", "kind", "since"},
        [m](std::string owner, std::string kind, std::int64_t since) {
            return guarded([&] {
                auto pulled = sync_pull(*m, owner, std::move(kind), since);
                if (!pulled) return Failure::of(pulled.error()).answer();
                // The records are moved out and cleared before the rest is converted, so to_json
                // meets an empty list and does not convert the large values again. The finished
                // array then goes into the answer.
                core::Json records = take_json(*pulled->mutable_records());
                pulled->clear_records();
                core::Json answer = to_json(*pulled);
                answer["records"] = std::move(records);
                return ipc::Answer::ok(std::move(answer));
            });
        });
    registry.add<std::string, std::vector<pb::SyncRecord>>(
        "sync_push", Runs::task, {"owner", "records"},
        [m](std::string owner, std::vector<pb::SyncRecord> records) {
            return guarded([&] {
                auto rejected = sync_push(*m, owner, std::move(records));
                if (!rejected) return Failure::of(rejected.error()).answer();
                return ipc::Answer::ok(take_json(*rejected));
            });
        });
}

}  // namespace account
