// The recognition host's own cost: recognize_text of one printed A4 page
// through the driver beside the same worker started by hand with the same
// frame; and the model download through the driver beside bare libcurl
// fetching the same three files from the same loopback server. Medians of
// RUNS runs (three unless given), the two sides taking turns to go first;
// the spread goes to standard error.
//
// usage: ocr_host MODELS SCRATCH_FOLDER [RUNS]   (the build's bin folder in SORREL_BIN_DIR)
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

// User plus system seconds, from /proc/PID/stat: the process's own and
// those of its children it has waited for.
struct Cpu {
    double own = 0, children = 0;
};
Cpu cpu_of(pid_t pid) {
    const std::string stat =
        testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 15) return {};
    const double tick = double(::sysconf(_SC_CLK_TCK));
    // Fields 14 to 17 of the line, counted from the state (field 3).
    return {(std::stod(f[11]) + std::stod(f[12])) / tick,
            (std::stod(f[13]) + std::stod(f[14])) / tick};
}

// The one child of this process running `name`.
pid_t child_named(const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing_support::read_proc_file(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name)
            return pid_t(std::stol(pid));
    }
    return -1;
}

double children_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
    // Processor time beside the wall clock: the worker's, and the driver's
    // own while it hosts one.
    const pid_t driver_pid = child_named("sorrel-invoke");
    std::vector<double> hosted_cpu, bare_cpu, host_cpu;
    auto through_driver = [&] {
        const Cpu before = cpu_of(driver_pid);
        auto start = Clock::now();
        auto answer = driver.call(request, std::chrono::seconds(300));
        ours_recognize.push_back(ms_since(start));
        const Cpu after = cpu_of(driver_pid);
        hosted_cpu.push_back(after.children - before.children);
        host_cpu.push_back(after.own - before.own);
        if (!answer.contains("ok")) std::fprintf(stderr, "recognition failed\n");
    };
    auto by_hand = [&] {
        const double before = children_cpu();
        auto start = Clock::now();
        testing_support::run_worker(worker, {"--ocr-worker", installed.string()}, frame);
        bare_worker.push_back(ms_since(start));
        bare_cpu.push_back(children_cpu() - before);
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
    spread("ocr_recognize_text_bare", bare_worker, bare_worker);
    if (driver_pid > 0)
        std::fprintf(stderr,
                     "processor seconds, medians: worker under the driver %.2f, worker by hand "
                     "%.2f, the driver itself %.3f\n",
                     median(hosted_cpu), median(bare_cpu), median(host_cpu));
    spread("ocr_model_download", ours_download, curl_download);
    std::printf("figure ocr_recognize_text_host %.1f %.1f ms\n", median(ours_recognize),
                median(bare_worker));
    std::printf("figure ocr_model_download %.1f %.1f ms\n", median(ours_download),
                median(curl_download));
}
