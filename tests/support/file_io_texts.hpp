// What the page shows when a document cannot be read or saved, word for word
// as the file tests expect it: one place to follow when a text changes.
#pragma once

namespace testing_support::file_io_texts {

inline constexpr const char* kGeneralReading = "파일을 읽지 못했습니다. 다시 열어 주세요.";
inline constexpr const char* kGeneralWriting = "다시 저장하거나 다른 위치에 저장해 주세요.";
inline constexpr const char* kNoPermissionReading =
    "이 파일을 열 권한이 없습니다. 파일의 권한을 확인해 주세요.";
inline constexpr const char* kNoPermissionWriting =
    "이 위치에 저장할 권한이 없습니다. 다른 위치에 저장해 주세요.";
inline constexpr const char* kFull = "저장 공간이 부족합니다. 공간을 비운 뒤 다시 저장해 주세요.";
inline constexpr const char* kExists =
    "같은 이름의 파일이 이미 있습니다. 다른 이름이나 폴더를 골라 주세요.";
inline constexpr const char* kReadOnly = "읽기 전용 파일입니다. 다른 이름으로 저장해 주세요.";
// The file changed since the page read it (its digest no longer matches).
inline constexpr const char* kContentChanged =
    "원본 파일이 바뀌었거나 읽을 수 없습니다. 다시 저장하거나 다른 이름으로 저장해 주세요.";
// The path leads elsewhere than when the page read it.
inline constexpr const char* kTargetChanged = "저장 대상이 바뀌었습니다. 다시 저장해 주세요.";

}  // namespace testing_support::file_io_texts
