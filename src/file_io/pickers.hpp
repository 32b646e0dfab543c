// The page's pickers: open, folder, data-file and save dialogs and the
// attachment panel. A pick is the user's consent: the path pickers grant what
// was chosen (grants.hpp), which is what later lets the document commands
// read and write it; the attachment panel adds to the picked selection; the
// data-file picker grants nothing and answers the file's bytes at once.
// Cancelling is never an error. Every chosen path must be UTF-8 (the page
// holds paths as text); a pick with any other name answers kUnusableNameText.
//
// Each call blocks its task until the dialog closes; never on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "file_io/documents.hpp"
#include "file_io/grants.hpp"
#include "platform/dialogs.hpp"

namespace file_io {

// The label of the document pickers' one filter.
inline constexpr std::string_view kDocumentFilterName = "문서 파일";
// A chosen name that is not UTF-8: nothing is granted or added.
inline constexpr std::string_view kUnusableNameText =
    "파일 이름에 쓸 수 없는 글자가 있습니다. 이름을 바꾼 뒤 다시 골라 주세요.";
// pick_data_file's size limit: fixed, not the policy's attachment limit.
inline constexpr std::uint64_t kDataFileBytes = 52'428'800;

// A chosen item as a path: a path as is; a file URI whose host is empty or
// "localhost" as the path its percent-decoded segments spell; any other item
// is "URL is not a valid path" (invalid).
Result<std::filesystem::path> chosen_path(const platform::ChosenItem& item);

// The answer of pick_open_paths: the chosen paths ([] when cancelled).
Result<std::vector<std::string>> pick_open_paths(platform::Dialogs& dialogs, GrantedPaths& grants,
                                                 std::stop_token stop);
// One document (no .txt); nullopt when cancelled.
Result<std::optional<std::string>> pick_open_path(platform::Dialogs& dialogs, GrantedPaths& grants,
                                                  std::stop_token stop);
// One folder, whose direct children become granted; nullopt when cancelled.
Result<std::optional<std::string>> pick_folder(platform::Dialogs& dialogs, GrantedPaths& grants,
                                               std::stop_token stop);
// The chosen file's document frame without a key; empty bytes when cancelled.
Result<ipc::AnswerBytes> pick_data_file(platform::Dialogs& dialogs, const std::string& label,
                                        const std::vector<std::string>& extensions,
                                        std::stop_token stop);

struct SavePick {
    std::string path;
    std::optional<std::string> extension;  // the pop-up's format; none from the plain dialog
};
core::Json to_json(const SavePick& pick);

// Where to save, and as which format. The panel with the format pop-up when
// `popup` is set and there are formats, else the plain dialog. The chosen path
// is granted together with the path plus "." and the chosen extension (the
// page appends a missing extension itself), and picture paths become picture-
// page bases. nullopt when cancelled.
Result<std::optional<SavePick>> pick_save_path(platform::Dialogs& dialogs, GrantedPaths& grants,
                                               const std::string& default_name,
                                               const std::vector<platform::SaveFormat>& formats,
                                               bool popup,
                                               const std::optional<std::string>& selected,
                                               std::stop_token stop);

struct PickedAttachment {
    std::string name;
    std::string path;
};
core::Json to_json(const std::vector<PickedAttachment>& picked);

// Files to attach; they join the picked selection (not the grants). Only
// files with an attachment extension count as chosen.
Result<std::vector<PickedAttachment>> pick_attachment_paths(platform::Dialogs& dialogs,
                                                            FileSelections& selections,
                                                            std::stop_token stop);

}  // namespace file_io
