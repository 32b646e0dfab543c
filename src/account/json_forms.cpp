#include "account/json_forms.hpp"

#include <cstdint>
#include <string_view>

#include "core/json_record.hpp"

namespace account {

using core::Json;

namespace {

// int64 goes in as itself, so the writer prints every digit.
Json i64(std::int64_t v) {
    return Json(v);
}

namespace jrec = core::json_record;
template <class T>
using Arg = ipc::ArgumentCodec<T>;
using S = pb::SyncRecord;
constexpr auto kAlways = jrec::Presence::defaulted;

// Written in full, defaults included; read as the page sends records: every
// field may be left out, and a key given twice counts with its last value.
const jrec::Table<S> kSyncRecord{
    "struct SyncRecord",
    {
        jrec::accessor_field<&S::kind, &S::mutable_kind, Arg<std::string>>("kind", kAlways),
        jrec::accessor_field<&S::id, &S::mutable_id, Arg<std::string>>("id", kAlways),
        jrec::accessor_field<&S::value, &S::mutable_value, Arg<std::string>>("value", kAlways),
        jrec::accessor_field<&S::updated_at, &S::set_updated_at, Arg<std::int64_t>>("updatedAt",
                                                                                    kAlways),
        jrec::accessor_field<&S::deleted, &S::set_deleted, Arg<bool>>("deleted", kAlways),
        jrec::accessor_field<&S::seq, &S::set_seq, Arg<std::int64_t>>("seq", kAlways),
        jrec::accessor_field<&S::explicit_delete, &S::set_explicit_delete, Arg<bool>>(
            "explicitDelete", kAlways),
        jrec::accessor_field<&S::deferred_value_bytes, &S::set_deferred_value_bytes,
                             Arg<std::uint64_t>>("deferredValueBytes", kAlways),
    },
    {.refuse_repeats = false}};

template <class T>
Json list(const google::protobuf::RepeatedPtrField<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(to_json(item));
    return out;
}

Json strings(const google::protobuf::RepeatedPtrField<std::string>& items) {
    Json out = Json::array();
    for (const std::string& item : items) out.push_back(item);
    return out;
}

}  // namespace

Json to_json(const pb::Account& v) {
    return Json{{"email", v.email()}, {"appAccountToken", v.app_account_token()}};
}

Json to_json(const pb::CloudFile& v) {
    return Json{{"id", v.id()},
                {"fileId", v.file_id()},
                {"name", v.name()},
                {"revision", i64(v.revision())},
                {"updatedAt", i64(v.updated_at())},
                {"size", i64(v.size())},
                {"sha256", v.sha256()}};
}

Json to_json(const pb::BackupStatus& v) {
    return Json{
        {"subscribed", v.subscribed()},         {"retainedUntil", i64(v.retained_until())},
        {"usedBytes", i64(v.used_bytes())},     {"referenceBytes", i64(v.reference_bytes())},
        {"backupBytes", i64(v.backup_bytes())}, {"limitBytes", i64(v.limit_bytes())}};
}

Json to_json(const pb::CloudFileList& v) {
    return Json{{"files", list(v.files())},
                {"cursor", v.cursor()},
                {"status", v.has_status() ? to_json(v.status()) : Json(nullptr)}};
}

Json to_json(const pb::CloudFileVersion& v) {
    return Json{{"fileId", v.file_id()},
                {"name", v.name()},
                {"sha256", v.sha256()},
                {"size", i64(v.size())},
                {"createdAt", i64(v.created_at())}};
}

Json to_json(const pb::Share& v) {
    return Json{{"id", v.id()},
                {"url", v.url()},
                {"name", v.name()},
                {"createdAt", i64(v.created_at())},
                {"hasPassword", v.has_password()}};
}

Json to_json(const pb::SyncRecord& v) {
    return kSyncRecord.write(v);
}

Json to_json(const pb::PullSyncResponse& v) {
    return Json{
        {"records", list(v.records())},
        {"cursor", i64(v.cursor())},
        {"more", v.more()},
        {"maxRecordValueBytes",
         v.has_max_record_value_bytes() ? Json(v.max_record_value_bytes()) : Json(nullptr)}};
}

Json to_json(const pb::CommunityForm& v) {
    return Json{{"id", v.id()},
                {"name", v.name()},
                {"category", v.category()},
                {"description", v.description()},
                {"alias", v.alias()},
                {"status", v.status()},
                {"detail", v.detail()},
                {"likes", v.likes()},
                {"dislikes", v.dislikes()},
                {"downloads", v.downloads()},
                {"vote", v.vote()},
                {"owned", v.owned()},
                {"received", v.received()},
                {"retryHash", v.retry_hash()}};
}

Json to_json(const pb::CommunityQuota& v) {
    return Json{{"remaining", v.remaining()},
                {"monthly", v.monthly()},
                {"uploadsRemaining", v.uploads_remaining()},
                {"resetsAt", i64(v.resets_at())},
                {"uploadBytes", v.upload_bytes()},
                {"unlimited", v.unlimited()}};
}

Json to_json(const pb::CommunityFormList& v) {
    return Json{{"forms", list(v.forms())},
                {"quota", v.has_quota() ? to_json(v.quota()) : Json(nullptr)},
                {"cursor", v.cursor()}};
}

Json to_json(const pb::Model& v) {
    return Json{{"id", v.id()},
                {"name", v.name()},
                {"tier", v.tier()},
                {"vision", v.vision()},
                {"estCredits", i64(v.est_credits())},
                {"contextLength", v.context_length()},
                {"supportedEfforts", strings(v.supported_efforts())},
                {"defaultEffort", v.default_effort()},
                {"maxOutputTokens", v.max_output_tokens()},
                {"priceTierTokens", v.price_tier_tokens()}};
}

Json to_json(const pb::ModelList& v) {
    return Json{{"models", list(v.models())}, {"defaultId", v.default_id()}};
}

Json to_json(const pb::DecideResponse& v) {
    return Json{{"answers", v.answers()}};
}

Json to_json(const pb::CloudFileVersions& v) {
    return list(v.versions());
}
Json to_json(const pb::ShareList& v) {
    return list(v.shares());
}
Json to_json(const google::protobuf::RepeatedPtrField<pb::SyncRecord>& records) {
    return list(records);
}

std::expected<pb::SyncRecord, std::string> read_sync_record(const core::json_reader::Node& value) {
    using Kind = core::json_reader::Node::Kind;
    if (value.kind() == Kind::array && value.size() > kSyncRecord.fields().size())
        return std::unexpected("invalid length " + std::to_string(value.size()) +
                               ", expected fewer elements in array");
    if (value.kind() != Kind::object && value.kind() != Kind::array)
        return std::unexpected(ipc::type_error(value, kSyncRecord.name()));
    auto record = kSyncRecord.read(value);
    if (!record) return std::unexpected(std::move(record.error().message));
    return std::move(*record);
}

}  // namespace account
