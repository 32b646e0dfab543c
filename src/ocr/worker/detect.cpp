/*
 * Finds the lines of text in a picture and cuts them out upright for reading. The picture is
 * scaled to a size the model takes, run through the session, and the resulting map is thresholded,
 * outlined and boxed; weak or tiny boxes are dropped, the rest widened and put in reading order. A
 * region's corners are in picture pixels, while its left, center_y and height stay in map pixels
 * and serve only to compare regions with each other. Region::crop therefore needs the same picture
 * that detect was given.
 */
#include "ocr/worker/detect.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ocr/worker/texts.hpp"

namespace ocr::worker {

namespace {

// A map value above this is text; the value itself is background.
constexpr std::uint8_t kTextThreshold = 51;
constexpr std::size_t kMaxOutlines = 1000;
constexpr float kMinScore = 0.45f;
// In map pixels, measured on the box after its corners are rounded outward and before it is
// widened.
constexpr float kMinSide = 3.0f;
constexpr float kUnclipRatio = 1.4f;

float distance(cv::Point2f a, cv::Point2f b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Top-left, top-right, bottom-right, bottom-left of a rectangle's corners,
// rounded outward to whole pixels.
std::array<cv::Point2f, 4> ordered_corners(const cv::RotatedRect& rect) {
    cv::Point2f points[4];
    rect.points(points);
    // Sorting by x puts the two left corners first and the two right ones last; each pair is then
    // split by y, which grows downward.
    std::stable_sort(points, points + 4,
                     [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    cv::Point2f tl, bl, tr, br;
    if (points[0].y < points[1].y) {
        tl = points[0], bl = points[1];
    } else {
        tl = points[1], bl = points[0];
    }
    if (points[2].y < points[3].y) {
        tr = points[2], br = points[3];
    } else {
        tr = points[3], br = points[2];
    }
    // Left and top go down, right and bottom go up: (10.4, 5.7) as top-left becomes (10, 5), and
    // (20.2, 9.1) as bottom-right becomes (21, 10).
    return {cv::Point2f(std::floor(tl.x), std::floor(tl.y)),
            cv::Point2f(std::ceil(tr.x), std::floor(tr.y)),
            cv::Point2f(std::ceil(br.x), std::ceil(br.y)),
            cv::Point2f(std::floor(bl.x), std::ceil(bl.y))};
}

// The mean map value inside the quadrilateral (its edges included), over
// 255; a negative value when no pixel of its bounding box is on the map.
float score(const cv::Mat& map, const std::array<cv::Point2f, 4>& q) {
    float min_x = q[0].x, max_x = q[0].x, min_y = q[0].y, max_y = q[0].y;
    for (const auto& p : q) {
        min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
    const int x0 = std::max(0, int(min_x)), x1 = std::min(map.cols - 1, int(max_x));
    const int y0 = std::max(0, int(min_y)), y1 = std::min(map.rows - 1, int(max_y));
    // The negative result is below kMinScore, so the caller drops such a box.
    if (x0 > x1 || y0 > y1) return -1.0f;
    std::uint64_t sum = 0, count = 0;
    for (int y = y0; y <= y1; ++y) {
        const std::uint8_t* row = map.ptr<std::uint8_t>(y);
        for (int x = x0; x <= x1; ++x) {
            bool inside = true;
            for (int i = 0; i < 4 && inside; ++i) {
                const cv::Point2f& p = q[i];
                const cv::Point2f& n = q[(i + 1) % 4];
                // The cross product of the edge and the pixel's offset is zero on the edge and
                // positive on the inner side, because the corners run clockwise on screen. Another
                // corner order would turn the test round.
                inside = (y - p.y) * (n.x - p.x) - (x - p.x) * (n.y - p.y) >= 0;
            }
            if (inside) sum += row[x], ++count;
        }
    }
    // The count is at least 1 to avoid dividing by zero; a box that holds no pixel scores 0.
    return float(sum) / (float(std::max<std::uint64_t>(count, 1)) * 255.0f);
}

}  // namespace

cv::Size detection_size(int width, int height) {
    const float w = float(width), h = float(height);
    const float longer = std::max(w, h), shorter = std::min(w, h);
    // Small pictures grow until the shorter side is 736, but the longer side never aims past 960.
    // For 1754 × 1240 the scale is 960 / 1754 = 0.547, giving 960 × 678.7, and rounding to
    // multiples of 32 makes it 960 × 672.
    const float s = std::min(960.0f / longer, std::max(736.0f / shorter, 1.0f));
    const int W = std::max(int(std::round(w * s / 32.0f)), 1) * 32;
    const int H = std::max(int(std::round(h * s / 32.0f)), 1) * 32;
    return {W, H};
}

cv::Mat probability_map(std::span<const float> probabilities, cv::Size size) {
    cv::Mat map(size, CV_8U);
    std::uint8_t* out = map.ptr<std::uint8_t>(0);
    const std::size_t count = std::size_t(size.width) * std::size_t(size.height);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = probabilities[i] * 255.0f;
        // Fractions are cut off, so 0.5 becomes 127, and 0.2 becomes 51, which still counts as
        // background. A NaN fails both comparisons and becomes 0.
        out[i] = v > 255.0f ? 255 : v > 0.0f ? std::uint8_t(v) : 0;
    }
    return map;
}

std::vector<Region> regions_from_map(const cv::Mat& map, cv::Size picture_size) {
    // The border follower never looks at the image's outermost pixels, so the
    // map gets a background frame and the outlines are shifted back.
    cv::Mat text, framed;
    cv::threshold(map, text, kTextThreshold, 255, cv::THRESH_BINARY);
    cv::copyMakeBorder(text, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    std::vector<std::vector<cv::Point>> outlines;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(framed, outlines, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE,
                     cv::Point(-1, -1));

    // Outer borders only (top level of the two-level tree), in the order the
    // row-by-row scan meets them: by the pixel each trace started from.
    std::vector<const std::vector<cv::Point>*> outer;
    // Entry 3 of the hierarchy is the parent's index, negative when there is none, so the borders
    // of holes fall out here.
    for (std::size_t i = 0; i < outlines.size(); ++i)
        if (hierarchy[i][3] < 0 && outlines[i].size() >= 4) outer.push_back(&outlines[i]);
    std::sort(outer.begin(), outer.end(), [](const auto* a, const auto* b) {
        const cv::Point &p = a->front(), &q = b->front();
        return p.y != q.y ? p.y < q.y : p.x < q.x;
    });
    // Cut after the sort, so it is the outlines lowest in the picture that are lost.
    if (outer.size() > kMaxOutlines) outer.resize(kMaxOutlines);

    // The two sides were rounded to multiples of 32 separately, so each axis needs its own factor:
    // 1754 / 960 = 1.827 but 1240 / 672 = 1.845.
    const float sx = float(picture_size.width) / float(map.cols);
    const float sy = float(picture_size.height) / float(map.rows);
    std::vector<Region> regions;
    for (const auto* outline : outer) {
        const auto q = ordered_corners(cv::minAreaRect(*outline));
        const float a = distance(q[0], q[1]), b = distance(q[0], q[3]);
        // This also keeps zero lengths away from the divisions below.
        if (a < kMinSide || b < kMinSide) continue;
        if (score(map, q) < kMinScore) continue;
        // Area times the ratio over the perimeter: a box of 100 × 20 gives 2800 / 240 = 11.7, so
        // it grows to about 123 × 43.
        const float d = a * b * kUnclipRatio / (2.0f * (a + b));
        const cv::Point2f u = (q[1] - q[0]) / a, v = (q[3] - q[0]) / b;
        // Moving along the box's own edge directions keeps its tilt. A corner may end up outside
        // the picture; crop paints what lies there white.
        const std::array<cv::Point2f, 4> widened = {q[0] - d * u - d * v, q[1] + d * u - d * v,
                                                    q[2] + d * u + d * v, q[3] - d * u + d * v};
        Region region;
        for (int i = 0; i < 4; ++i)
            region.corners[i] = cv::Point2f(widened[i].x * sx, widened[i].y * sy);
        region.left = std::min(q[0].x, q[3].x);
        region.center_y = (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0f;
        region.height = b;
        regions.push_back(region);
    }
    return regions;
}

void reading_order(std::vector<Region>& regions) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.center_y < b.center_y; });
    // The reach grows with the type: the words of one line of large type
    // sit further apart in height (ascenders, descenders) than any fixed
    // number of pixels. The tallest line of the row so far counts, so
    // slivers of glyphs found on their own neither split the line they sit
    // in nor start a row that the words beside them cannot join; half a
    // height still stays well short of the next line.
    int row = 0;
    for (std::size_t start = 0; start < regions.size(); ++row) {
        const Region& first = regions[start];
        float tallest = first.height;
        std::size_t end = start + 1;
        while (end < regions.size()) {
            const Region& next = regions[end];
            // The candidate's own height counts before it is tested. If the first line has centre
            // 100 and height 20, one at 108 with height 24 joins and stretches the reach to 12, so
            // one at 113 with height 20 starts a new row.
            tallest = std::max(tallest, next.height);
            // Measured from the row's first region, not the previous one, so a row cannot creep
            // down the page step by step. The sort by centre makes it right to stop at the first
            // miss.
            if (next.center_y - first.center_y > 0.5f * tallest) break;
            ++end;
        }
        std::stable_sort(regions.begin() + start, regions.begin() + end,
                         [](const Region& a, const Region& b) { return a.left < b.left; });
        for (std::size_t i = start; i < end; ++i) regions[i].row = row;
        start = end;
    }
}

cv::Mat Region::crop(const cv::Mat& picture) const {
    const cv::Point2f tl = corners[0], tr = corners[1], bl = corners[3];
    const int cw = std::max(int(std::round(distance(tl, tr))), 1);
    const int ch = std::max(int(std::round(distance(tl, bl))), 1);
    const int pw = picture.cols, ph = picture.rows;
    cv::Mat out(ch, cw, CV_8UC3);
    const auto clamp = [](float v) {
        // Each blend is cut to a whole number, not rounded: halfway between 10 and 13 gives 11.
        return v > 255.0f ? 255.0f : v > 0.0f ? std::floor(v) : 0.0f;
    };
    for (int y = 0; y < ch; ++y) {
        auto* row = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < cw; ++x) {
            // Walks the box from its top-left corner along its top and left edges, so a tilted
            // line comes out level. The bottom-right corner is not used.
            const cv::Point2f s =
                tl + (float(x) / float(cw)) * (tr - tl) + (float(y) / float(ch)) * (bl - tl);
            const float fx0 = std::floor(s.x), fy0 = std::floor(s.y);
            // Blending needs the pixel to the right and the row below, so a sample without both
            // turns white instead of reading past the picture.
            if (fx0 < 0 || fy0 < 0 || fx0 + 1 >= float(pw) || fy0 + 1 >= float(ph)) {
                row[x] = cv::Vec3b(255, 255, 255);
                continue;
            }
            const int x0 = int(fx0), y0 = int(fy0);
            const float fx = s.x - fx0, fy = s.y - fy0;
            const auto* upper = picture.ptr<cv::Vec3b>(y0);
            const auto* lower = picture.ptr<cv::Vec3b>(y0 + 1);
            for (int c = 0; c < 3; ++c) {
                const float top = clamp(upper[x0 + 1][c] * fx + upper[x0][c] * (1.0f - fx));
                const float bottom = clamp(lower[x0 + 1][c] * fx + lower[x0][c] * (1.0f - fx));
                row[x][c] = std::uint8_t(clamp(bottom * fy + top * (1.0f - fy)));
            }
        }
    }
    // A crop at least one and a half times as high as wide is taken for vertical text: 20 × 30 is
    // turned, 20 × 29 is not.
    if (float(cw) * 1.5f > float(ch)) return out;
    cv::Mat turned;
    cv::rotate(out, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
}

core::Result<std::vector<Region>> detect(const Session& session, const cv::Mat& picture) {
    const cv::Size size = detection_size(picture.cols, picture.rows);
    cv::Mat resized;
    cv::resize(picture, resized, size, 0, 0, cv::INTER_LINEAR);
    static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};
    const std::size_t plane = std::size_t(size.width) * std::size_t(size.height);
    // One full plane per channel, in the picture's own channel order. At 960 × 672 a plane is
    // 645120 values, so channel 1 of the pixel at x 5, y 2 lands at 645120 + 1920 + 5 = 647045.
    std::vector<float> input(plane * 3);
    for (int y = 0; y < size.height; ++y) {
        const auto* row = resized.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x)
            for (int c = 0; c < 3; ++c)
                input[c * plane + std::size_t(y) * size.width + x] =
                    (float(row[x][c]) / 255.0f - kMean[c]) / kDeviation[c];
    }
    const std::int64_t shape[] = {1, 3, size.height, size.width};
    auto output = session.run(input, shape);
    if (!output) return core::fail(std::string(kGenericText));
    const std::vector<std::int64_t> expected = {1, 1, size.height, size.width};
    // probability_map reads width × height values without a check of its own, so any other shape
    // has to be turned away here.
    if (output->shape != expected) return core::fail(std::string(kGenericText));
    std::vector<Region> regions =
        regions_from_map(probability_map(output->values, size), picture.size());
    reading_order(regions);
    // A picture without text gives an empty list, not a failure.
    return regions;
}

}  // namespace ocr::worker
