// The recognition host's own cost: recognize_text of one printed A4 page
// through the driver beside the same worker started by hand with the same
// frame; and the model download through the driver beside bare libcurl
// fetching the same three files from the same loopback server. Medians of
// RUNS runs (three unless given), the two sides taking turns to go first;
// the spread goes to standard error.
//
// usage: ocr_host MODELS SCRATCH_FOLDER [RUNS]   (the build's bin folder in SORREL_BIN_DIR)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/encoding.hpp"
#include "integration/update_peers.hpp"
#include "support/driver_session.hpp"
#include "support/ocr_worker.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kNames[] = {"paddle-det.onnx", "qota-fp32.onnx", "qota-config.json"};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The lowest, the quartiles and the highest of `v`, and the median ratio of
// `v` to `ref` run by run, on one line of standard error.
void spread(const char* figure, std::vector<double> v, const std::vector<double>& ref) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < v.size(); ++i) ratios.push_back(v[i] / ref[i]);
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    std::fprintf(stderr,
                 "%s: %zu runs, min %.1f q1 %.1f median %.1f q3 %.1f max %.1f ms;"
                 " median ratio run by run %.3f\n",
                 figure, n, v.front(), v[n / 4], median(v), v[(3 * n) / 4], v.back(),
                 median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc == 4 ? std::atoi(argv[3]) : 3;
    if ((argc != 3 && argc != 4) || runs < 1) {
        std::fprintf(stderr, "usage: ocr_host MODELS SCRATCH_FOLDER [RUNS]\n");
        return 2;
    }
    const fs::path models = argv[1], scratch = argv[2];
    const fs::path worker = testing_support::bin_dir() / "sorrel-invoke";

    // The model server, serving the prepared models.
    auto cert = update_peers::make_certificate(scratch);
    auto server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    server->Get(R"(/ocr/v1/([\w.-]+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(testing_support::read_file(models / std::string(req.matches[1])),
                        "application/octet-stream");
    });
    update_peers::Running running(std::move(server));
    ::setenv("SORREL_TEST_OCR_HOST", running.origin("https").c_str(), 1);
    ::setenv("SORREL_TEST_CA_FILE", cert.cert.c_str(), 1);

    const fs::path data = scratch / "data";
    const fs::path installed = data / "ocr" / "v1";
    testing_support::DriverSession driver({"--data-dir", data.string()});
    driver.call({{"cmd", "begin_picture_ocr"}});

    // Download: the driver's, then bare libcurl's, each into an empty folder.
    std::vector<double> ours_download, curl_download;
    for (int run = 0; run < runs; ++run) {
        fs::remove_all(installed);
        auto start = Clock::now();
        auto answer = driver.call({{"cmd", "download_picture_ocr"},
                                   {"args", {{"jobId", "1"}, {"onStep", "__CHANNEL__:1"}}}});
        ours_download.push_back(ms_since(start));
        if (!answer.contains("ok")) std::fprintf(stderr, "download failed\n");

        start = Clock::now();
        for (const char* name : kNames) {
            std::string body;
            CURL* c = curl_easy_init();
            const std::string url = running.origin("https") + "/ocr/v1/" + name;
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_CAINFO, cert.cert.c_str());
            curl_easy_setopt(
                c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* out) {
                    static_cast<std::string*>(out)->append(d, n);
                    return n;
                });
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
            curl_easy_perform(c);
            curl_easy_cleanup(c);
            testing_support::write_file(scratch / name, body);
        }
        curl_download.push_back(ms_since(start));
    }

    // Recognition: through the driver, then the worker by hand.
    const std::string png = testing_support::a4_page_png();
    const std::string body = core::base64_encode(core::as_bytes(png));
    std::vector<double> ours_recognize, bare_worker;
    const core::Json request = {
        {"cmd", "recognize_text"}, {"body", body}, {"headers", {{"x-ocr-job", "1"}}}};
    const std::string frame = testing_support::ocr_frame(png);
    auto through_driver = [&] {
        auto start = Clock::now();
        auto answer = driver.call(request, std::chrono::seconds(300));
        ours_recognize.push_back(ms_since(start));
        if (!answer.contains("ok")) std::fprintf(stderr, "recognition failed\n");
    };
    auto by_hand = [&] {
        auto start = Clock::now();
        testing_support::run_worker(worker, {"--ocr-worker", installed.string()}, frame);
        bare_worker.push_back(ms_since(start));
    };
    for (int run = 0; run < runs; ++run) {
        // Taking turns: neither side always finds the caches as the other
        // left them.
        if (run % 2 == 0) {
            through_driver();
            by_hand();
        } else {
            by_hand();
            through_driver();
        }
    }
    driver.finish();
    spread("ocr_recognize_text_host", ours_recognize, bare_worker);
    spread("ocr_model_download", ours_download, curl_download);
    std::printf("figure ocr_recognize_text_host %.1f %.1f ms\n", median(ours_recognize),
                median(bare_worker));
    std::printf("figure ocr_model_download %.1f %.1f ms\n", median(ours_download),
                median(curl_download));
}
