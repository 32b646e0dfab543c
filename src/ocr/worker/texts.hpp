// The sentences the worker answers with; the host shows them as they stand.
#pragma once

#include <string_view>

namespace ocr::worker {

inline constexpr std::string_view kGenericText =
    "그림에서 글자를 읽지 못했습니다. 다른 앱을 닫거나 그림 크기를 줄인 뒤 다시 시도해 주세요.";
inline constexpr std::string_view kTooLargeText = "고른 그림의 용량이 50 MB를 넘습니다.";
inline constexpr std::string_view kDecodeText = "그림을 열 수 없습니다. 파일 형식을 확인해 주세요.";

// The largest picture a request frame may carry: 50 MiB.
inline constexpr std::uint32_t kMaxPictureBytes = 52'428'800;

}  // namespace ocr::worker
