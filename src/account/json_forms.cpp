/*
 * Maps backend messages to the page's JSON and back through one constant table per message, whose
 * rows tie a key to the getter and setter of its field. Writing picks the table by the to_json
 * overload; reading picks it by a type tag that read_form hands to the form overloads. Tables
 * nest, a list or embedded record being handled by the table of its element, so an element's table
 * stands above those that use it. Some lists have no table and are only written, as bare arrays.
 * read_sync_record reads a single record with shape checks of its own before the table is used.
 */
#include "account/json_forms.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_record.hpp"

namespace account {

using core::Json;

namespace {

namespace jrec = core::json_record;
namespace jr = core::json_reader;
// The codec for command arguments, used for sync records because the page sends those in. The
// answer forms fall back on jrec::Codec instead.
template <class T>
using Arg = ipc::ArgumentCodec<T>;
using S = pb::SyncRecord;
// The presence rule given to every row in this file, so a field at its default value still shows
// up in the JSON.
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

// A repeated field of records, each in its own form.
template <class T, const jrec::Table<T>& kTable>
struct Repeated {
    using Items = google::protobuf::RepeatedPtrField<T>;
    // Keeps the order of the items. Starting from an array makes an empty field come out as []
    // rather than null.
    static Json write(const Items& items) {
        Json out = Json::array();
        for (const T& item : items) out.push_back(kTable.write(item));
        return out;
    }
    // An error while reading the sequence becomes the error of the whole field, so a partly filled
    // list never gets out.
    static jr::Read<Items> read(const jr::Node& node) {
        // The lambda needs no capture because kTable is a template argument, not a local variable.
        auto items = jr::read_sequence<T>(node, [](const jr::Node& n) { return kTable.read(n); });
        if (!items) return std::unexpected(std::move(items.error()));
        Items out;
        // Add appends an element that the field owns, and the item read is moved into it instead
        // of copied.
        for (T& item : *items) *out.Add() = std::move(item);
        return out;
    }
};

// The counterpart of Repeated for a field of plain strings, which have no table of their own. It
// offers the same Items, write and read, so list() takes either as its codec.
struct Strings {
    using Items = google::protobuf::RepeatedPtrField<std::string>;
    static Json write(const Items& items) {
        // Goes through a vector, so the JSON is built from a standard container; an empty field
        // gives [].
        return Json(std::vector<std::string>(items.begin(), items.end()));
    }
    // The vector codec does the checking, and the strings are copied into the field only once all
    // of them have been read.
    static jr::Read<Items> read(const jr::Node& node) {
        auto items = jrec::Codec<std::vector<std::string>>::read(node);
        if (!items) return std::unexpected(std::move(items.error()));
        return Items(items->begin(), items->end());
    }
};

// The answer forms: every key always written, an absent embedded record as
// null. The page never sends them back; reading them is what shows that
// each key written is the field it names.
template <auto Get, auto Set,
          class C = jrec::Codec<typename jrec::detail::MemberOf<decltype(Get)>::Value>>
jrec::Field<typename jrec::detail::MemberOf<decltype(Get)>::Record> always(std::string_view key) {
    // Record and value type both come from the getter's type, so a row names just its two
    // accessors. The setter is set_x for scalars and mutable_x for strings; pairing the accessors
    // of two different fields can still compile when their types agree.
    return jrec::accessor_field<Get, Set, C>(key, kAlways);
}
// Has decides between null and a value, so presence is kept apart from zero: an unset
// maxRecordValueBytes is written as null, one set to 0 as 0. The codec has no default here,
// because embedded records need a TableCodec that names their table.
template <auto Has, auto Get, auto Set, class C>
jrec::Field<typename jrec::detail::MemberOf<decltype(Get)>::Record> or_null(std::string_view key) {
    return jrec::optional_accessor_field<Has, Get, Set, C>(key, kAlways);
}

// A repeated field; the accessors' types pick them among their overloads.
template <class M, class T>
using ListGet = const google::protobuf::RepeatedPtrField<T>& (M::*)() const;
// Protobuf also generates an overload that takes an index for each repeated field, so the bare
// name of an accessor is ambiguous until a pointer type like this one selects the version without
// arguments.
template <class M, class T>
using ListSet = google::protobuf::RepeatedPtrField<T>* (M::*)();
// M and T come first and are spelled out by each row, since the types of Get and Set are built
// from them. C is Repeated for messages and Strings for texts.
template <class M, class T, class C, ListGet<M, T> Get, ListSet<M, T> Set>
jrec::Field<M> list(std::string_view key) {
    return jrec::accessor_field<Get, Set, C>(key, kAlways);
}

using pb::Account;
// In this and the following tables a row is what makes a field visible: a field added to the
// message stays out of the JSON, without any error, until it gets a row.
const jrec::Table<Account> kAccount{
    "struct Account",
    {always<&Account::email, &Account::mutable_email>("email"),
     always<&Account::app_account_token, &Account::mutable_app_account_token>("appAccountToken")}};

using pb::CloudFile;
// Used alone for a single file and as the element form in kCloudFileList, so a change here alters
// both answers.
const jrec::Table<CloudFile> kCloudFile{
    "struct CloudFile",
    {always<&CloudFile::id, &CloudFile::mutable_id>("id"),
     always<&CloudFile::file_id, &CloudFile::mutable_file_id>("fileId"),
     always<&CloudFile::name, &CloudFile::mutable_name>("name"),
     always<&CloudFile::revision, &CloudFile::set_revision>("revision"),
     always<&CloudFile::updated_at, &CloudFile::set_updated_at>("updatedAt"),
     always<&CloudFile::size, &CloudFile::set_size>("size"),
     always<&CloudFile::sha256, &CloudFile::mutable_sha256>("sha256")}};

using pb::BackupStatus;
// Has to be declared before kCloudFileList, which takes it as a template argument for its embedded
// status.
const jrec::Table<BackupStatus> kBackupStatus{
    "struct BackupStatus",
    {always<&BackupStatus::subscribed, &BackupStatus::set_subscribed>("subscribed"),
     always<&BackupStatus::retained_until, &BackupStatus::set_retained_until>("retainedUntil"),
     always<&BackupStatus::used_bytes, &BackupStatus::set_used_bytes>("usedBytes"),
     always<&BackupStatus::reference_bytes, &BackupStatus::set_reference_bytes>("referenceBytes"),
     always<&BackupStatus::backup_bytes, &BackupStatus::set_backup_bytes>("backupBytes"),
     always<&BackupStatus::limit_bytes, &BackupStatus::set_limit_bytes>("limitBytes")}};

using pb::CloudFileList;
// A missing status is null, while a status that is present with nothing used is a full object with
// zeros. An unset cursor is still written, as an empty string.
const jrec::Table<CloudFileList> kCloudFileList{
    "struct CloudFileList",
    {list<CloudFileList, CloudFile, Repeated<CloudFile, kCloudFile>, &CloudFileList::files,
          &CloudFileList::mutable_files>("files"),
     always<&CloudFileList::cursor, &CloudFileList::mutable_cursor>("cursor"),
     or_null<&CloudFileList::has_status, &CloudFileList::status, &CloudFileList::mutable_status,
             jrec::TableCodec<BackupStatus, kBackupStatus>>("status")}};

using pb::CloudFileVersion;
// Besides being a form of its own, this is the element of the bare array that CloudFileVersions is
// written as.
const jrec::Table<CloudFileVersion> kCloudFileVersion{
    "struct CloudFileVersion",
    {always<&CloudFileVersion::file_id, &CloudFileVersion::mutable_file_id>("fileId"),
     always<&CloudFileVersion::name, &CloudFileVersion::mutable_name>("name"),
     always<&CloudFileVersion::sha256, &CloudFileVersion::mutable_sha256>("sha256"),
     always<&CloudFileVersion::size, &CloudFileVersion::set_size>("size"),
     always<&CloudFileVersion::created_at, &CloudFileVersion::set_created_at>("createdAt")}};

using pb::Share;
// The page learns from hasPassword that a share is protected; the form has no row for the password
// itself. ShareList uses this table for its elements.
const jrec::Table<Share> kShare{
    "struct Share",
    {always<&Share::id, &Share::mutable_id>("id"), always<&Share::url, &Share::mutable_url>("url"),
     always<&Share::name, &Share::mutable_name>("name"),
     always<&Share::created_at, &Share::set_created_at>("createdAt"),
     always<&Share::has_password, &Share::set_has_password>("hasPassword")}};

using pb::PullSyncResponse;
// The records go through kSyncRecord, so the page receives them in the same form in which it sends
// them. The cursor is a scalar here, unlike the string cursors of the file and community lists.
const jrec::Table<PullSyncResponse> kPullSyncResponse{
    "struct PullSyncResponse",
    {list<PullSyncResponse, S, Repeated<S, kSyncRecord>, &PullSyncResponse::records,
          &PullSyncResponse::mutable_records>("records"),
     always<&PullSyncResponse::cursor, &PullSyncResponse::set_cursor>("cursor"),
     always<&PullSyncResponse::more, &PullSyncResponse::set_more>("more"),
     or_null<&PullSyncResponse::has_max_record_value_bytes,
             &PullSyncResponse::max_record_value_bytes,
             &PullSyncResponse::set_max_record_value_bytes, jrec::Codec<std::uint32_t>>(
         "maxRecordValueBytes")}};

using pb::CommunityForm;
// Serves single forms as well as the elements of kCommunityFormList. The counts are written even
// when they are 0, and the texts even when they are empty.
const jrec::Table<CommunityForm> kCommunityForm{
    "struct CommunityForm",
    {always<&CommunityForm::id, &CommunityForm::mutable_id>("id"),
     always<&CommunityForm::name, &CommunityForm::mutable_name>("name"),
     always<&CommunityForm::category, &CommunityForm::mutable_category>("category"),
     always<&CommunityForm::description, &CommunityForm::mutable_description>("description"),
     always<&CommunityForm::alias, &CommunityForm::mutable_alias>("alias"),
     always<&CommunityForm::status, &CommunityForm::mutable_status>("status"),
     always<&CommunityForm::detail, &CommunityForm::mutable_detail>("detail"),
     always<&CommunityForm::likes, &CommunityForm::set_likes>("likes"),
     always<&CommunityForm::dislikes, &CommunityForm::set_dislikes>("dislikes"),
     always<&CommunityForm::downloads, &CommunityForm::set_downloads>("downloads"),
     always<&CommunityForm::vote, &CommunityForm::mutable_vote>("vote"),
     always<&CommunityForm::owned, &CommunityForm::set_owned>("owned"),
     always<&CommunityForm::received, &CommunityForm::set_received>("received"),
     always<&CommunityForm::retry_hash, &CommunityForm::mutable_retry_hash>("retryHash")}};

using pb::CommunityQuota;
// Stands ahead of kCommunityFormList because that table names it as a template argument. The
// unlimited flag is a row beside the counts and does not suppress them.
const jrec::Table<CommunityQuota> kCommunityQuota{
    "struct CommunityQuota",
    {always<&CommunityQuota::remaining, &CommunityQuota::set_remaining>("remaining"),
     always<&CommunityQuota::monthly, &CommunityQuota::set_monthly>("monthly"),
     always<&CommunityQuota::uploads_remaining, &CommunityQuota::set_uploads_remaining>(
         "uploadsRemaining"),
     always<&CommunityQuota::resets_at, &CommunityQuota::set_resets_at>("resetsAt"),
     always<&CommunityQuota::upload_bytes, &CommunityQuota::set_upload_bytes>("uploadBytes"),
     always<&CommunityQuota::unlimited, &CommunityQuota::set_unlimited>("unlimited")}};

using pb::CommunityFormList;
// The quota is null when the message carries none, which differs from a quota object whose counts
// are all 0. An empty result still has "forms" as [].
const jrec::Table<CommunityFormList> kCommunityFormList{
    "struct CommunityFormList",
    {list<CommunityFormList, CommunityForm, Repeated<CommunityForm, kCommunityForm>,
          &CommunityFormList::forms, &CommunityFormList::mutable_forms>("forms"),
     or_null<&CommunityFormList::has_quota, &CommunityFormList::quota,
             &CommunityFormList::mutable_quota, jrec::TableCodec<CommunityQuota, kCommunityQuota>>(
         "quota"),
     always<&CommunityFormList::cursor, &CommunityFormList::mutable_cursor>("cursor")}};

using pb::Model;
// supportedEfforts needs the Strings codec because its elements are texts, not records.
// defaultEffort is written as it comes, without a check that it is among them.
const jrec::Table<Model> kModel{
    "struct Model",
    {always<&Model::id, &Model::mutable_id>("id"),
     always<&Model::name, &Model::mutable_name>("name"),
     always<&Model::tier, &Model::set_tier>("tier"),
     always<&Model::vision, &Model::set_vision>("vision"),
     always<&Model::est_credits, &Model::set_est_credits>("estCredits"),
     always<&Model::context_length, &Model::set_context_length>("contextLength"),
     list<Model, std::string, Strings, &Model::supported_efforts,
          &Model::mutable_supported_efforts>("supportedEfforts"),
     always<&Model::default_effort, &Model::mutable_default_effort>("defaultEffort"),
     always<&Model::max_output_tokens, &Model::set_max_output_tokens>("maxOutputTokens"),
     always<&Model::price_tier_tokens, &Model::set_price_tier_tokens>("priceTierTokens")}};

using pb::ModelList;
// defaultId is passed on as received; nothing here checks that one of the models has that id.
const jrec::Table<ModelList> kModelList{
    "struct ModelList",
    {list<ModelList, Model, Repeated<Model, kModel>, &ModelList::models,
          &ModelList::mutable_models>("models"),
     always<&ModelList::default_id, &ModelList::mutable_default_id>("defaultId")}};

using pb::DecideResponse;
const jrec::Table<DecideResponse> kDecideResponse{
    "struct DecideResponse",
    {always<&DecideResponse::answers, &DecideResponse::mutable_answers>("answers")}};

// The table of each form, by its message.
const jrec::Table<pb::Account>& form(std::type_identity<pb::Account>) {
    // The tag is an empty object that carries only the type, so the table is chosen at compile
    // time and a message without an overload does not build in read_form.
    return kAccount;
}
const jrec::Table<pb::CloudFile>& form(std::type_identity<pb::CloudFile>) {
    return kCloudFile;
}
const jrec::Table<pb::BackupStatus>& form(std::type_identity<pb::BackupStatus>) {
    return kBackupStatus;
}
const jrec::Table<pb::CloudFileList>& form(std::type_identity<pb::CloudFileList>) {
    return kCloudFileList;
}
const jrec::Table<pb::CloudFileVersion>& form(std::type_identity<pb::CloudFileVersion>) {
    return kCloudFileVersion;
}
const jrec::Table<pb::Share>& form(std::type_identity<pb::Share>) {
    return kShare;
}
// The one overload that leads to a table built on the argument codecs and told to accept repeated
// keys.
const jrec::Table<pb::SyncRecord>& form(std::type_identity<pb::SyncRecord>) {
    return kSyncRecord;
}
const jrec::Table<pb::PullSyncResponse>& form(std::type_identity<pb::PullSyncResponse>) {
    return kPullSyncResponse;
}
const jrec::Table<pb::CommunityForm>& form(std::type_identity<pb::CommunityForm>) {
    return kCommunityForm;
}
const jrec::Table<pb::CommunityQuota>& form(std::type_identity<pb::CommunityQuota>) {
    return kCommunityQuota;
}
const jrec::Table<pb::CommunityFormList>& form(std::type_identity<pb::CommunityFormList>) {
    return kCommunityFormList;
}
const jrec::Table<pb::Model>& form(std::type_identity<pb::Model>) {
    return kModel;
}
const jrec::Table<pb::ModelList>& form(std::type_identity<pb::ModelList>) {
    return kModelList;
}
const jrec::Table<pb::DecideResponse>& form(std::type_identity<pb::DecideResponse>) {
    return kDecideResponse;
}

}  // namespace

// The static type of the argument selects the table. Each of these overloads has to return the
// same table as the form overload for its message, or writing and reading would drift apart.
Json to_json(const pb::Account& v) {
    return kAccount.write(v);
}
Json to_json(const pb::CloudFile& v) {
    return kCloudFile.write(v);
}
Json to_json(const pb::BackupStatus& v) {
    return kBackupStatus.write(v);
}
Json to_json(const pb::CloudFileList& v) {
    return kCloudFileList.write(v);
}
Json to_json(const pb::CloudFileVersion& v) {
    return kCloudFileVersion.write(v);
}
Json to_json(const pb::Share& v) {
    return kShare.write(v);
}
Json to_json(const pb::SyncRecord& v) {
    return kSyncRecord.write(v);
}
Json to_json(const pb::PullSyncResponse& v) {
    return kPullSyncResponse.write(v);
}
Json to_json(const pb::CommunityForm& v) {
    return kCommunityForm.write(v);
}
Json to_json(const pb::CommunityQuota& v) {
    return kCommunityQuota.write(v);
}
Json to_json(const pb::CommunityFormList& v) {
    return kCommunityFormList.write(v);
}
Json to_json(const pb::Model& v) {
    return kModel.write(v);
}
Json to_json(const pb::ModelList& v) {
    return kModelList.write(v);
}
Json to_json(const pb::DecideResponse& v) {
    return kDecideResponse.write(v);
}

// The wrapper message disappears: the page gets the array itself, without a "versions" key around
// it. As it has no table, read_form is not available for this message.
Json to_json(const pb::CloudFileVersions& v) {
    return Repeated<CloudFileVersion, kCloudFileVersion>::write(v.versions());
}
// A bare array too, so an empty ShareList is [] and not an object.
Json to_json(const pb::ShareList& v) {
    return Repeated<Share, kShare>::write(v.shares());
}
// For records held outside a PullSyncResponse: the elements look the same as there, but no cursor
// or more flag goes with them.
Json to_json(const google::protobuf::RepeatedPtrField<pb::SyncRecord>& records) {
    return Repeated<S, kSyncRecord>::write(records);
}

template <class M>
jr::Read<M> read_form(const jr::Node& value) {
    // M appears only in the return type, so callers name it, as in read_form<pb::Share>(node).
    return form(std::type_identity<M>{}).read(value);
}
// The template body lives in this source file, so other sources can link only against the messages
// instantiated here. A new form needs its table, its form and to_json overloads and a line in this
// list. M is deduced from the return type.
template jr::Read<pb::Account> read_form(const jr::Node&);
template jr::Read<pb::CloudFile> read_form(const jr::Node&);
template jr::Read<pb::BackupStatus> read_form(const jr::Node&);
template jr::Read<pb::CloudFileList> read_form(const jr::Node&);
template jr::Read<pb::CloudFileVersion> read_form(const jr::Node&);
template jr::Read<pb::Share> read_form(const jr::Node&);
// This way goes straight to the table; the length and kind checks with their own wording are made
// by read_sync_record alone.
template jr::Read<pb::SyncRecord> read_form(const jr::Node&);
template jr::Read<pb::PullSyncResponse> read_form(const jr::Node&);
template jr::Read<pb::CommunityForm> read_form(const jr::Node&);
template jr::Read<pb::CommunityQuota> read_form(const jr::Node&);
template jr::Read<pb::CommunityFormList> read_form(const jr::Node&);
template jr::Read<pb::Model> read_form(const jr::Node&);
template jr::Read<pb::ModelList> read_form(const jr::Node&);
template jr::Read<pb::DecideResponse> read_form(const jr::Node&);

// Reads one record sent by the page and turns each failure into an internal error of kind invalid,
// so the caller gets a core::Result instead of the reader's own type.
core::Result<pb::SyncRecord> read_sync_record(const core::json_reader::Node& value) {
    using Kind = core::json_reader::Node::Kind;
    constexpr auto invalid = core::Error::Kind::invalid;
    // The limit is the number of rows in the table, eight: an array of nine fails with "invalid
    // length 9, expected fewer elements in array". Shorter arrays go on to the table.
    if (value.kind() == Kind::array && value.size() > kSyncRecord.fields().size())
        return core::fail(invalid, "invalid length " + std::to_string(value.size()) +
                                       ", expected fewer elements in array");
    // Strings, numbers, booleans and null stop here, with an error that names the form through its
    // table.
    if (value.kind() != Kind::object && value.kind() != Kind::array)
        return core::fail(invalid, ipc::type_error(value, kSyncRecord.name()));
    // Keys left out keep their defaults: an object with only "kind" gives an empty id and value,
    // seq 0 and deleted false.
    auto record = kSyncRecord.read(value);
    // Only the text of the reader's error is kept.
    if (!record) return core::fail(invalid, std::move(record.error().message));
    // The record sits inside a result of another type, so it is moved out by hand; returning
    // *record alone would copy it, value text included.
    return std::move(*record);
}

}  // namespace account
