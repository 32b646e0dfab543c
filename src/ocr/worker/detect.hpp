// Text detection: where the lines of a picture are, in reading order, and
// each line cut out upright.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "ocr/worker/ort.hpp"

namespace ocr::worker {

// One detected line of text.
struct Region {
    // Top-left, top-right, bottom-right, bottom-left of the widened
    // rectangle, in the decoded picture's pixels.
    std::array<cv::Point2f, 4> corners;
    // Reading-order keys, from the rectangle as detected, in the pixels of
    // the detection map: its left edge, the mean y of its corners and the
    // length of its left side.
    float left = 0;
    float center_y = 0;
    float height = 0;
    // The row of the reading order the line belongs to, counted from 0.
    int row = 0;

    // The line as an upright picture: an affine cut from three corners with
    // bilinear sampling, white outside the picture, turned a quarter to the
    // left when it is at least one and a half times as tall as wide.
    cv::Mat crop(const cv::Mat& picture) const;
};

// The size a w × h picture is detected at: both sides multiples of 32, short
// pictures enlarged toward 736, long ones reduced to 960.
cv::Size detection_size(int width, int height);

// The model's probabilities as an 8-bit map (p × 255, clamped, truncated).
cv::Mat probability_map(std::span<const float> probabilities, cv::Size size);

// The lines on a probability map, in the order their outlines are found; the
// corners are scaled to a picture of `picture_size`.
std::vector<Region> regions_from_map(const cv::Mat& map, cv::Size picture_size);

// Rows from the top; left to right within a row. A region joins the row
// while its centre lies no more than half the largest height of the row so
// far (its own included) below the centre of the row's first region.
void reading_order(std::vector<Region>& regions);

// The whole detection of a decoded picture with the detection model. Fails
// with kGenericText.
core::Result<std::vector<Region>> detect(const Session& session, const cv::Mat& picture);

}  // namespace ocr::worker
