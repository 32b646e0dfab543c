// The recognition host's own cost: recognize_text of one printed A4 page
// through the driver beside the same worker started by hand with the same
// frame; and the model download through the driver beside bare libcurl
// fetching the same three files from the same loopback server. Medians of
// three runs, all in this one run.
//
// usage: ocr_host MODELS SCRATCH_FOLDER   (the build's bin folder in SORREL_BIN_DIR)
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
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ocr_host MODELS SCRATCH_FOLDER\n");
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
    for (int run = 0; run < 3; ++run) {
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
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        driver.call({{"cmd", "recognize_text"}, {"body", body}, {"headers", {{"x-ocr-job", "1"}}}},
                    std::chrono::seconds(300));
        ours_recognize.push_back(ms_since(start));
        start = Clock::now();
        testing_support::run_worker(worker, {"--ocr-worker", installed.string()},
                                    testing_support::ocr_frame(png));
        bare_worker.push_back(ms_since(start));
    }
    driver.finish();
    std::printf("figure ocr_recognize_text_host %.1f %.1f ms\n", median(ours_recognize),
                median(bare_worker));
    std::printf("figure ocr_model_download %.1f %.1f ms\n", median(ours_download),
                median(curl_download));
}
