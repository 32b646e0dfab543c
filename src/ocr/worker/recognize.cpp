/*
 * Turns the bytes of a picture into text. recognize_picture decodes the picture, finds its lines
 * with the detection model, then passes each cut-out line to read_line, which scales it to a fixed
 * height, runs the recognition model and decodes the scores. The two models are used one after the
 * other, so their sessions are never held together. Failures of the runtime, the dictionary or a
 * line become one generic sentence, while errors from decoding, model reading and detection pass
 * through unchanged.
 */
#include "ocr/worker/recognize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/private_library.hpp"
#include "ocr/models.hpp"
#include "ocr/worker/decode.hpp"
#include "ocr/worker/detect.hpp"
#include "ocr/worker/texts.hpp"

namespace ocr::worker {

namespace {

// The model's input height is fixed and its width varies. A line's picture is at most 3200 wide,
// and its tensor at least 320.
constexpr std::uint32_t kLineHeight = 48;
constexpr std::uint32_t kMaxLineWidth = 3200;
constexpr std::uint32_t kMinTensorWidth = 320;

// Replaces the runtime's diagnostic messages, which are not meant for the user.
std::unexpected<core::Error> generic() {
    return core::fail(std::string(kGenericText));
}

// Lanczos window with three lobes.
float lanczos3(float x) {
    x = std::fabs(x);
    if (x >= 3.0f) return 0.0f;
    // The formula below would divide by zero at 0, where its limit is 1.
    if (x < 1e-6f) return 1.0f;
    const float pi_x = std::numbers::pi_v<float> * x;
    return 3.0f * std::sin(pi_x) * std::sin(pi_x / 3.0f) / (pi_x * pi_x);
}

// For each of `to` output positions along one axis of `from` input pixels:
// the first input pixel it reads and the normalised weights of the inputs
// from there on. When reducing, the window widens with the reduction so
// every input pixel contributes.
struct Taps {
    std::vector<int> first;
    // How many weights are in use; near the edges this is less than `stride`, and the rest stay 0.
    std::vector<int> count;
    std::vector<float> weights;  // `stride` per output position
    int stride = 0;
};

// Both lengths must be above 0, since each ends up as a divisor. Enlarging 24 to 48 gives scale 2,
// support 3 and stride 7: output 10 has its centre at 5.25 and reads inputs 2 to 8. Reducing 96 to
// 48 doubles the support to 6 and the stride to 13.
Taps lanczos_taps(int from, int to) {
    const float scale = float(to) / float(from);
    const float stretch = std::max(1.0f, 1.0f / scale);
    const float support = 3.0f * stretch;
    Taps taps;
    taps.stride = int(std::ceil(support)) * 2 + 1;
    taps.first.resize(std::size_t(to));
    taps.count.resize(std::size_t(to));
    taps.weights.assign(std::size_t(to) * std::size_t(taps.stride), 0.0f);
    for (int i = 0; i < to; ++i) {
        // Pixel centres lie at half positions, in the output as in the input; without the 0.5 the
        // picture would shift.
        const float centre = (float(i) + 0.5f) / scale;
        const int lo = std::max(0, int(std::floor(centre - support)));
        const int hi = std::min(from, int(std::ceil(centre + support)));
        float* w = &taps.weights[std::size_t(i) * std::size_t(taps.stride)];
        float sum = 0.0f;
        int n = 0;
        // The bound on n keeps the weights inside this output's own stretch of the array.
        for (int j = lo; j < hi && n < taps.stride; ++j, ++n)
            sum += w[n] = lanczos3((float(j) + 0.5f - centre) / stretch);
        // Dividing by the sum keeps an even area at its level, also at the edges, where part of
        // the window is cut off.
        if (sum != 0.0f)
            for (int k = 0; k < n; ++k) w[k] /= sum;
        taps.first[std::size_t(i)] = lo;
        taps.count[std::size_t(i)] = n;
    }
    return taps;
}

// The window has negative lobes, so a sum can overshoot beside a sharp edge: 261.3 becomes 255 and
// -4.2 becomes 0.
std::uint8_t to_level(float v) {
    return std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

// Expects three 8-bit channels and keeps their order. Filtering each axis separately gives the
// same weights as a two-dimensional window at far less work.
cv::Mat resize_line(const cv::Mat& line, cv::Size size) {
    const Taps across = lanczos_taps(line.cols, size.width);
    const Taps down = lanczos_taps(line.rows, size.height);
    // Rows first, kept in floats, then columns, a whole row at a time.
    const std::size_t row_values = std::size_t(size.width) * 3;
    // As many rows as the input but already the output's width. Staying in floats means values are
    // rounded and clamped once, at the end.
    std::vector<float> wide(std::size_t(line.rows) * row_values);
    for (int y = 0; y < line.rows; ++y) {
        const std::uint8_t* in = line.ptr<std::uint8_t>(y);
        float* out = &wide[std::size_t(y) * row_values];
        for (int x = 0; x < size.width; ++x) {
            const float* w = &across.weights[std::size_t(x) * std::size_t(across.stride)];
            const std::uint8_t* from = in + std::ptrdiff_t(across.first[std::size_t(x)]) * 3;
            float b = 0, g = 0, r = 0;
            for (int k = 0; k < across.count[std::size_t(x)]; ++k, from += 3)
                b += w[k] * float(from[0]), g += w[k] * float(from[1]), r += w[k] * float(from[2]);
            out[x * 3] = b, out[x * 3 + 1] = g, out[x * 3 + 2] = r;
        }
    }
    cv::Mat resized(size, CV_8UC3);
    std::vector<float> sum(row_values);
    for (int y = 0; y < size.height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float* w = &down.weights[std::size_t(y) * std::size_t(down.stride)];
        const std::size_t first = std::size_t(down.first[std::size_t(y)]);
        for (int k = 0; k < down.count[std::size_t(y)]; ++k) {
            const float* in = &wide[(first + std::size_t(k)) * row_values];
            for (std::size_t i = 0; i < row_values; ++i) sum[i] += w[k] * in[i];
        }
        std::uint8_t* out = resized.ptr<std::uint8_t>(y);
        for (std::size_t i = 0; i < row_values; ++i) out[i] = to_level(sum[i]);
    }
    return resized;
}

LineWidths line_widths(std::uint32_t width, std::uint32_t height) {
    // A height of 0 counts as 1 to avoid dividing by it; 64 bits keep the product below from
    // overflowing.
    const std::uint64_t h = std::max<std::uint32_t>(height, 1);
    // Rounded up: 500 × 37 gives 24000 / 37, so 649, and the tensor width is the next multiple of
    // 8, 656. A 100 × 40 line scales to 120 but still gets a tensor of 320.
    std::uint64_t scaled = (std::uint64_t(width) * kLineHeight + h - 1) / h;
    scaled = std::clamp<std::uint64_t>(scaled, 1, kMaxLineWidth);
    const std::uint64_t tensor = (std::max<std::uint64_t>(scaled, kMinTensorWidth) + 7) / 8 * 8;
    return {std::uint32_t(scaled), std::uint32_t(tensor)};
}

std::vector<float> line_tensor(const cv::Mat& line, LineWidths widths) {
    // Most lines are enlarged to 48 pixels; the triangle filter's blur
    // then closes the narrow blanks between words, which the model reads
    // as one run of letters.
    const cv::Mat resized = resize_line(line, cv::Size(int(widths.scaled), int(kLineHeight)));
    const std::size_t plane = std::size_t(kLineHeight) * widths.tensor;
    // One plane per channel instead of interleaved pixels. Levels 0 to 255 map to -1 to 1, and the
    // columns right of the scaled line keep 0, a middle grey.
    std::vector<float> input(plane * 3, 0.0f);
    for (std::uint32_t y = 0; y < kLineHeight; ++y) {
        const auto* row = resized.ptr<cv::Vec3b>(int(y));
        for (std::uint32_t x = 0; x < widths.scaled; ++x)
            for (int c = 0; c < 3; ++c)
                input[c * plane + std::size_t(y) * widths.tensor + x] =
                    float(row[x][c]) / 127.5f - 1.0f;
    }
    return input;
}

// Takes the best class of each step. Class 0 is the blank and writes nothing, and a class repeated
// in successive steps writes once: 5, 5, 0, 5, 7 gives characters 5, 5 and 7.
std::string ctc_text(std::span<const float> scores, const CharacterList& characters) {
    const std::size_t classes = characters.size();
    std::string text;
    if (classes <= 1) return text;
    // Drops an incomplete last step, so every row below has all its classes.
    const std::size_t whole = scores.size() - scores.size() % classes;
    std::size_t previous = 0;
    for (std::size_t step = 0; step < whole; step += classes) {
        const auto row = scores.subspan(step, classes);
        // max_element keeps the first of equal largest scores.
        const std::size_t best =
            std::size_t(std::max_element(row.begin(), row.end()) - row.begin());
        if (best != 0 && best != previous) text += characters[best];
        // Updated on blanks as well; this is what lets a blank separate two equal letters.
        previous = best;
    }
    return text;
}

core::Result<std::string> read_line(const Session& session, const cv::Mat& line,
                                    const CharacterList& characters) {
    const LineWidths widths = line_widths(std::uint32_t(line.cols), std::uint32_t(line.rows));
    std::vector<float> input = line_tensor(line, widths);
    const std::int64_t shape[] = {1, 3, kLineHeight, widths.tensor};
    auto output = session.run(input, shape);
    if (!output) return generic();
    const auto& dims = output->shape;
    // The output must be 1 × steps × classes with one class per dictionary entry; otherwise a
    // class number could index past the list or pick the wrong character.
    if (dims.size() != 3 || dims[0] != 1 || characters.empty() ||
        dims[2] != std::int64_t(characters.size()))
        return generic();
    return ctc_text(output->values, characters);
}

core::Result<recognize::Dictionary> recognize::Dictionary::parse(std::string_view text) {
    auto json = core::parse_json_strict(text);
    if (!json || !json->is_object()) return generic();
    auto list = json->find("character_list");
    if (list == json->end() || !list->is_array()) return generic();
    Dictionary dictionary;
    dictionary.character_list.reserve(list->size());
    for (const auto& entry : *list) {
        // One bad entry rejects the whole list: skipping it would shift every later character to
        // another class.
        if (!entry.is_string()) return generic();
        dictionary.character_list.push_back(entry.get<std::string>());
    }
    return dictionary;
}

bool is_blank(std::string_view text) {
    return core::trim_white_space(text).empty();
}

std::filesystem::path runtime_library_path() {
    return core::private_library("libonnxruntime.so.1");
}

core::Result<std::string> recognize_picture(const std::filesystem::path& models,
                                            std::span<const std::uint8_t> bytes) {
    // Decoded first, so an unreadable picture fails before the runtime or a model is loaded.
    auto picture = decode::image(bytes);
    if (!picture) return std::unexpected(picture.error());

    const auto library = runtime_library_path();
    struct stat status {};
    // An empty path and anything but a regular file are turned down before loading is tried.
    if (library.empty() || ::stat(library.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return generic();
    auto runtime = Runtime::load(library);
    if (!runtime) return generic();

    std::vector<Region> regions;
    {
        auto model = detection_model().read(models);
        if (!model) return std::unexpected(model.error());
        auto session = Session::create(*runtime, *model);
        if (!session) return generic();
        // The session is built, so the model's bytes are given up before inference; clear() alone
        // would keep the capacity.
        model->clear();
        model->shrink_to_fit();
        auto found = detect(*session, *picture);
        if (!found) return std::unexpected(found.error());
        regions = std::move(*found);
    }  // the detection session goes before the recognition model is read
    // A picture without lines is a success with empty text, and the recognition model is not read.
    if (regions.empty()) return std::string();

    auto config = recognition_config().read(models);
    if (!config) return std::unexpected(config.error());
    auto dictionary = recognize::Dictionary::parse(
        std::string_view(reinterpret_cast<const char*>(config->data()), config->size()));
    if (!dictionary) return generic();
    auto model = recognition_model().read(models);
    if (!model) return std::unexpected(model.error());
    auto session = Session::create(*runtime, *model);
    if (!session) return generic();
    model->clear();
    model->shrink_to_fit();

    // The lines of one row are the words of one line of text: joined by a
    // space, the rows by line feeds.
    std::string text;
    // -1 means nothing has been written yet; real rows start at 0.
    int last_row = -1;
    for (const Region& region : regions) {
        auto line = read_line(*session, region.crop(*picture), dictionary->character_list);
        if (!line) return std::unexpected(line.error());
        // Skipped without touching last_row, so a blank leaves no stray separator: "Total" and a
        // blank in row 0, then "12" in row 1, give "Total", a line feed and "12".
        if (is_blank(*line)) continue;
        // Relies on the regions arriving row by row, since only the last row written is compared.
        if (last_row >= 0) text += region.row == last_row ? ' ' : '\n';
        text += *line;
        last_row = region.row;
    }
    return text;
}

}  // namespace ocr::worker
