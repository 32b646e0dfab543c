// Peak memory and time of decoding large pictures for recognition, beside
// decoding them whole first (the cost a reduction after decoding pays).
// Each decode runs in its own child, so one peak never hides another.
// Prints figure lines for bench/run:
//   "figure <name> <ours> <whole-picture decode> <unit>".
// Usage: picture_decode
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/gobject.hpp"
#include "ocr/worker/decode.hpp"
#include "support/hostile_pictures.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 16-bit RGBA PNG of `side` × `side`: dark text-like stripes on a clear
// ground, a few hundred kilobytes.
Bytes deep_png(std::uint32_t side) {
    std::string png =
        testing_support::png_of_rows(side, side, 16, 6, [](std::uint32_t y, std::string& row) {
            if (y / 40 % 2 == 0) return;
            for (std::size_t x = 0; x < row.size() / 8; ++x)
                if (x / 8 % 3) row[x * 8 + 6] = row[x * 8 + 7] = char(0xFF);
        });
    return Bytes(png.begin(), png.end());
}

Bytes large_jpeg(int width, int height) {
    cv::Mat page(height, width, CV_8UC3, cv::Scalar(250, 250, 250));
    for (int y = 100; y + 40 < height; y += 120)
        cv::putText(page, "The quick brown fox jumps over the lazy dog 0123456789", {80, y + 40},
                    cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(20, 20, 20), 3);
    Bytes jpeg;
    cv::imencode(".jpg", page, jpeg);
    return jpeg;
}

// Decoded whole, then reduced: what decoding cost before it was bounded.
bool whole_then_reduced(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 3 && bytes[0] == 'G') {
        auto owned = core::glib::Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
        GdkPixbufLoader* loader = owned.get();
        bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
        ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
        return ok && gdk_pixbuf_loader_get_pixbuf(loader);
    }
    cv::Mat wrapped(1, int(bytes.size()), CV_8U, const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat mat = cv::imdecode(wrapped, bytes[0] == 0xFF ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
    if (mat.empty()) return false;
    if (mat.depth() == CV_16U) mat.convertTo(mat, CV_8U, 1.0 / 257.0);
    const double scale = 1754.0 / std::max(mat.cols, mat.rows);
    cv::Mat reduced;
    cv::resize(mat, reduced, {}, scale, scale, cv::INTER_AREA);
    return true;
}

struct Cost {
    double peak_mib = 0, millis = 0;
};

// One decode in a child: the growth of its peak resident size, and its time.
Cost measure(const std::function<bool()>& decode) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = decode();
        const auto end = std::chrono::steady_clock::now();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        Cost cost{double(after.ru_maxrss - before.ru_maxrss) / 1024.0,
                  std::chrono::duration<double, std::milli>(end - start).count()};
        if (!ok) cost = {-1, -1};
        (void)!write(fds[1], &cost, sizeof cost);
        _exit(0);
    }
    close(fds[1]);
    Cost cost{};
    (void)!read(fds[0], &cost, sizeof cost);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return cost;
}

void report(const char* name, std::span<const std::uint8_t> bytes) {
    auto ours = measure([&] { return bool(ocr::worker::decode::image(bytes)); });
    auto whole = measure([&] { return whole_then_reduced(bytes); });
    std::printf("figure %s_peak_memory %.1f %.1f MiB\n", name, ours.peak_mib, whole.peak_mib);
    std::printf("figure %s_decode_time %.1f %.1f ms\n", name, ours.millis, whole.millis);
    std::fflush(stdout);
}

}  // namespace

int main() {
    {
        const Bytes png = deep_png(9990);
        report("picture_png16_9990px", png);
    }
    {
        const Bytes jpeg = large_jpeg(9000, 9000);
        report("picture_jpeg_9000px", jpeg);
    }
    {
        const std::string gif = testing_support::gif_frames(200, 200, 10000);
        report("picture_gif_10000_frames",
               std::span(reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size()));
    }
    return 0;
}
