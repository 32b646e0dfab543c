// The JSON forms in which backend records reach the page, and the one reader
// in the other direction (sync records sent by the page). One field table per
// message gives its form and the reader of it.
//
// Every key is always written, defaults included; an absent embedded record
// is null; 64-bit numbers are written in full as JSON numbers. Keys follow
// field-number order. Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "account/failure.hpp"
#include "account/pb.hpp"
#include "core/json.hpp"
#include "ipc/decode.hpp"
#include "ipc/request.hpp"

namespace account {

core::Json to_json(const pb::Account& value);
core::Json to_json(const pb::CloudFile& value);
core::Json to_json(const pb::BackupStatus& value);
core::Json to_json(const pb::CloudFileList& value);
core::Json to_json(const pb::CloudFileVersion& value);
core::Json to_json(const pb::Share& value);
core::Json to_json(const pb::SyncRecord& value);
core::Json to_json(const pb::PullSyncResponse& value);
core::Json to_json(const pb::CommunityForm& value);
core::Json to_json(const pb::CommunityQuota& value);
core::Json to_json(const pb::CommunityFormList& value);
core::Json to_json(const pb::Model& value);
core::Json to_json(const pb::ModelList& value);
core::Json to_json(const pb::DecideResponse& value);

// The answers that are a bare array of the list's elements.
core::Json to_json(const pb::CloudFileVersions& value);
core::Json to_json(const pb::ShareList& value);
core::Json to_json(const google::protobuf::RepeatedPtrField<pb::SyncRecord>& records);

// A command's answer for `result`: its failure as Failure::of words it, else
// the form of its value, by a to_json above or one beside the value's type.
template <class R>
ipc::Answer json_answer(core::Result<R> result) {
    if (!result) return Failure::of(result.error()).answer();
    return ipc::Answer::ok(to_json(*result));
}

// A form above read back into its message, for the messages with a form of
// their own. The page never sends these: the round trip shows that each key
// is read into the field it was written from.
template <class M>
core::json_reader::Read<M> read_form(const core::json_reader::Node& value);

// One sync record from the page: a JSON object keyed like its form, or an
// array of field values in key order (at most eight). The error (kind
// `invalid`) says the reader's reason, without the argument prefix.
core::Result<pb::SyncRecord> read_sync_record(const core::json_reader::Node& value);

}  // namespace account

// Lets commands take sync records as arguments; a failure answers the
// dispatcher's "invalid args `records` for command …" text.
template <>
struct ipc::Decoder<account::pb::SyncRecord> {
    static std::expected<account::pb::SyncRecord, std::string> decode(ipc::DecodeInput in) {
        auto record = account::read_sync_record(in.node);
        if (!record) return std::unexpected(std::move(record.error().message));
        return std::move(*record);
    }
};
