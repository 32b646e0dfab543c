#include "account/json_forms.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace account {

using core::Json;

namespace {

// int64 and uint64 go in as themselves, so the writer prints every digit.
Json i64(std::int64_t v) {
    return Json(v);
}
Json u64(std::uint64_t v) {
    return Json(v);
}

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
    return Json{{"kind", v.kind()},
                {"id", v.id()},
                {"value", v.value()},
                {"updatedAt", i64(v.updated_at())},
                {"deleted", v.deleted()},
                {"seq", i64(v.seq())},
                {"explicitDelete", v.explicit_delete()},
                {"deferredValueBytes", u64(v.deferred_value_bytes())}};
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

namespace {

using Reason = std::expected<void, std::string>;

Reason read_string(const Json& v, std::string* out) {
    if (!v.is_string()) return std::unexpected(ipc::invalid_type(v, "a string"));
    *out = v.get<std::string>();
    return {};
}

Reason read_bool(const Json& v, bool* out) {
    if (!v.is_boolean()) return std::unexpected(ipc::invalid_type(v, "a boolean"));
    *out = v.get<bool>();
    return {};
}

// A JSON integer (never a float, whatever its value) within the signed or
// unsigned 64-bit range.
Reason read_i64(const Json& v, std::int64_t* out) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(ipc::invalid_value(v, "i64"));
        *out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return {};
    }
    if (v.is_number_integer()) {
        *out = v.get<std::int64_t>();
        return {};
    }
    return std::unexpected(ipc::invalid_type(v, "i64"));
}

Reason read_u64(const Json& v, std::uint64_t* out) {
    if (v.is_number_unsigned()) {
        *out = v.get<std::uint64_t>();
        return {};
    }
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() < 0) return std::unexpected(ipc::invalid_value(v, "u64"));
        *out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return {};
    }
    return std::unexpected(ipc::invalid_type(v, "u64"));
}

// Field `index` (key order of the record's form) from `v`.
Reason read_field(pb::SyncRecord& record, std::size_t index, const Json& v) {
    switch (index) {
        case 0:
            return read_string(v, record.mutable_kind());
        case 1:
            return read_string(v, record.mutable_id());
        case 2:
            return read_string(v, record.mutable_value());
        case 3: {
            std::int64_t n = 0;
            auto r = read_i64(v, &n);
            if (r) record.set_updated_at(n);
            return r;
        }
        case 4: {
            bool b = false;
            auto r = read_bool(v, &b);
            if (r) record.set_deleted(b);
            return r;
        }
        case 5: {
            std::int64_t n = 0;
            auto r = read_i64(v, &n);
            if (r) record.set_seq(n);
            return r;
        }
        case 6: {
            bool b = false;
            auto r = read_bool(v, &b);
            if (r) record.set_explicit_delete(b);
            return r;
        }
        case 7: {
            std::uint64_t n = 0;
            auto r = read_u64(v, &n);
            if (r) record.set_deferred_value_bytes(n);
            return r;
        }
    }
    return {};
}

constexpr std::string_view kSyncKeys[] = {"kind",    "id",  "value",          "updatedAt",
                                          "deleted", "seq", "explicitDelete", "deferredValueBytes"};

}  // namespace

std::expected<pb::SyncRecord, std::string> read_sync_record(const Json& value) {
    pb::SyncRecord record;
    if (value.is_object()) {
        // Keys are matched exactly; others are ignored whatever they hold.
        for (const auto& [key, item] : value.items()) {
            for (std::size_t i = 0; i < std::size(kSyncKeys); ++i) {
                if (key != kSyncKeys[i]) continue;
                auto r = read_field(record, i, item);
                if (!r) return std::unexpected(r.error());
            }
        }
        return record;
    }
    if (value.is_array()) {
        if (value.size() > std::size(kSyncKeys))
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected fewer elements in array");
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto r = read_field(record, i, value[i]);
            if (!r) return std::unexpected(r.error());
        }
        return record;
    }
    return std::unexpected(ipc::invalid_type(value, "struct SyncRecord"));
}

}  // namespace account
