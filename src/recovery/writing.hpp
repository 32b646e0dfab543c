// Writing drafts. A draft of an ordinary editing session goes to the
// sessions tree as two whole-file replacements, "meta.json" then
// "recovery.hwp"; should the process die between them, the listing sees the
// header's draftHash disagree with the document and offers the older document
// under the new name only. A cloud draft goes to the cloud tree as one framed
// "snapshot" file, replaced whole. The first write of an id creates its
// folder and takes its "owner.lock"; later writes only replace files.
//
// A cloud retry (content the cloud refused, kept to be sent again) is owned
// while written but never marked written, so quitting or reloading does not
// delete it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "recovery/account_check.hpp"
#include "recovery/drafts.hpp"
#include "recovery/store.hpp"

namespace file_io {
class GrantedPaths;
}

namespace recovery {

inline constexpr std::string_view kNotRawText = "복구본 바이트는 원시 요청으로만 받는다";
inline constexpr std::string_view kRetryTooLargeText =
    "클라우드 대기열에 넣을 수 있는 문서 크기를 넘었습니다.";
inline constexpr std::string_view kNoRevisionText = "클라우드 복구본에 원본 판 정보가 없습니다.";
inline constexpr std::string_view kNoBaseHashText = "클라우드 복구본에 기준판 해시가 없습니다.";
inline constexpr std::string_view kDeletedHereText = "이 기기에서 지운 클라우드 문서입니다.";

// The cloud document a retry belongs to.
struct RetryOrigin {
    std::string owner;
    std::string id;
};

struct DecodedDraft {
    DraftHeader header;
    // A view into the body.
    std::span<const std::uint8_t> document;
};

// The write body: header length H (u32 LE), H bytes of DraftHeader JSON, then
// the document. kTruncatedText for a short body; the reader's own text for
// a header it refuses.
core::Result<DecodedDraft> decode_draft(std::span<const std::uint8_t> body);

// Writes one draft (see above). A `path` the user never granted is stored as
// null. Refused while the page reloads or the program quits.
core::Result<void> write_snapshot(Drafts& drafts, const std::filesystem::path& sessions,
                                  DraftHeader header, std::span<const std::uint8_t> document,
                                  const std::optional<RetryOrigin>& retry,
                                  const file_io::GrantedPaths& grants);

// Keeps content the cloud refused as a cloud-retry draft named by the queue
// version, released at once so every process sees it as a leftover. Content
// already kept under that version is not written again; content of a
// document deleted on this device is dropped (success, nothing written).
core::Result<void> retain_cloud_retry(Drafts& drafts, const std::filesystem::path& sessions,
                                      std::string_view owner, std::string_view id,
                                      std::string_view version, std::string_view name,
                                      std::span<const std::uint8_t> content);

// The command's work on a raw body: decoding, the account check, the cloud
// retry's checks, then write_snapshot.
core::Result<void> write_recovery_draft(Drafts& drafts, const OwnerCheck& check,
                                        const file_io::GrantedPaths& grants,
                                        std::span<const std::uint8_t> body);

}  // namespace recovery
