// The recognition engine: decoding, detection, line recognition and ONNX
// Runtime, with the image libraries they need. It is a library of its own in
// the program's private library folder, loaded only by a worker process when
// it has a picture to read: the editor never maps the image libraries, whose
// loading alone would cost the window's start-up a third of a second and
// tens of megabytes.
//
// The worker and the engine meet through one C function, so neither relies
// on the other's C++ layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ocr::worker {

// The engine's file in the private library folder, and its one entry.
inline constexpr std::string_view kEngineFile = "libsorrel-ocr.so";
inline constexpr const char* kEngineEntry = "sorrel_ocr_recognize";

// Reads the text of the picture (`size` bytes) with the models in `models`.
// Answers 1 with the text, or 0 with the sentence to show instead, in
// `*text`: `*length` bytes the caller releases with free(); with neither
// (memory ran out) `*text` is null.
using EngineEntry = int (*)(const char* models, const std::uint8_t* picture, std::size_t size,
                            char** text, std::size_t* length);

}  // namespace ocr::worker
