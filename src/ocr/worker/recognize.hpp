// Line recognition and the whole recognition of one picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "ocr/worker/ort.hpp"

namespace ocr::worker {

// The text each class of the recognition model stands for; entry 0 is the
// blank of the connectionist decoding and is never written.
using CharacterList = std::vector<std::string>;

// The width a w × h line is scaled to at height 48 (at most 3200 columns),
// and the width of the tensor it is written into (at least 320, a multiple
// of 8; the columns past the line stay 0).
struct LineWidths {
    std::uint32_t scaled;
    std::uint32_t tensor;
};
LineWidths line_widths(std::uint32_t width, std::uint32_t height);

// A line picture resized to `size` with Lanczos weights (three lobes),
// widened when reducing so that no input pixel is skipped.
cv::Mat resize_line(const cv::Mat& line, cv::Size size);

// The model input for a line picture: [1, 3, 48, tensor width], planes in
// blue, green, red order, each value v / 127.5 − 1.
std::vector<float> line_tensor(const cv::Mat& line, LineWidths widths);

// Greedy decoding of step-major class scores: the best class of each whole
// step (the lowest class wins a tie), repeats merged, blanks dropped.
std::string ctc_text(std::span<const float> scores, const CharacterList& characters);

// The text of one upright line picture. Fails with kGenericText.
core::Result<std::string> read_line(const Session& session, const cv::Mat& line,
                                    const CharacterList& characters);

namespace recognize {
// The recognition configuration: a JSON object whose `character_list` is an
// array of strings; other members are ignored.
struct Dictionary {
    CharacterList character_list;
    static core::Result<Dictionary> parse(std::string_view text);
};
}  // namespace recognize

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// Where the worker finds ONNX Runtime: in the private library folder, at
// ../lib/sorrel from its own executable's folder, in every layout.
std::filesystem::path runtime_library_path();

// The recognised text of a picture in reading order: the lines of one row
// joined by a space, the rows by line feeds; or the sentence to show
// instead.
core::Result<std::string> recognize_picture(const std::filesystem::path& models,
                                            std::span<const std::uint8_t> picture);

}  // namespace ocr::worker
