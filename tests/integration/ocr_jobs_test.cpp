// Recognition requests and the model download through the real driver: its
// worker processes (the driver itself with --ocr-worker), the prepared
// models and a loopback HTTPS model server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "integration/update_peers.hpp"
#include "support/driver_session.hpp"
#include "support/ocr_worker.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;

namespace {

const std::string kCancelled = "글자 인식을 취소했습니다.";
const std::string kGeneric =
    "그림에서 글자를 읽지 못했습니다. 다른 앱을 닫거나 그림 크기를 줄인 뒤 다시 시도해 주세요.";
const std::string kDecode = "그림을 열 수 없습니다. 파일 형식을 확인해 주세요.";
const fs::path kModels = SORREL_OCR_TEST_MODELS;
// The order matters: install() copies the first names of this list, most faults strike the first
// one, and the "corrupt" fault strikes the last.
const char* kNames[] = {"paddle-det.onnx", "qota-fp32.onnx", "qota-config.json"};

// The prepared models, served as the model service does, or with a fault.
class ModelServer {
  public:
    // The certificate is made first because the server needs its files. The fault is looked up at
    // each request, so a test can change it between downloads while the driver keeps running.
    explicit ModelServer(const fs::path& dir) : cert_(update_peers::make_certificate(dir)) {
        auto server = std::make_unique<httplib::SSLServer>(cert_.cert.c_str(), cert_.key.c_str());
        server->Get(R"(/ocr/v1/([\w.-]+))", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
            // Counted before a fault is chosen, so refused and broken answers count too.
            ++requests;
            const std::string name = req.matches[1];
            // Shared, because the content providers below run after this handler has returned;
            // their copies of the pointer keep the bytes alive.
            auto bytes = std::make_shared<std::string>(testing_support::read_file(kModels / name));
            const bool first = name == kNames[0];
            if (fault == "404" && first) {
                res.status = 404;
            } else if (fault == "length" && first) {
                bytes->pop_back();  // announces one byte less than the table
                res.set_content(*bytes, "application/octet-stream");
            } else if (fault == "extra" && first) {
                bytes->push_back('x');  // no length announced, one byte too many
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [bytes](std::size_t offset, httplib::DataSink& sink) {
                        // Sends at most 64 KiB a call. With 100000 bytes, the first call sends
                        // 65536 and the second, at offset 65536, the remaining 34464.
                        std::size_t n = std::min<std::size_t>(65536, bytes->size() - offset);
                        sink.write(bytes->data() + offset, n);
                        // A chunked body has no announced length, so its end must be marked.
                        if (offset + n == bytes->size()) sink.done();
                        return true;
                    });
            } else if (fault == "stall" && first) {
                res.set_content_provider(
                    bytes->size(), "application/octet-stream",
                    [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        // Half sent, then nothing for three seconds longer
                        // than the driver's read limit (env() below), then
                        // the rest: the limit counts from the last byte, not
                        // from when an averaged speed fell. The limit leaves
                        // a busy machine room to deliver the sound downloads.
                        if (offset > 0) {
                            // The driver's limit is 4 seconds, so 7 passes it by 3.
                            std::this_thread::sleep_for(std::chrono::seconds(7));
                            sink.write(bytes->data() + offset, bytes->size() - offset);
                            return true;
                        }
                        // The full length is announced but only half is written, so the provider
                        // is called again with a nonzero offset. Of 1000 bytes, 500 go now and 500
                        // after the pause.
                        sink.write(bytes->data(), bytes->size() / 2);
                        return true;
                    });
            } else {
                // Flipping one bit keeps the length right, so only a check of the content can
                // notice it.
                if (fault == "corrupt" && name == kNames[2]) (*bytes)[100] ^= 1;
                res.set_content(*bytes, "application/octet-stream");
            }
        });
        running_ = std::make_unique<update_peers::Running>(std::move(server));
    }
    std::vector<std::string> env() const {
        // The certificate is made for the test, so the driver must be given it as its CA file to
        // accept the server.
        return {"SORREL_TEST_OCR_HOST=" + running_->origin("https"),
                "SORREL_TEST_CA_FILE=" + cert_.cert.string(), "SORREL_TEST_OCR_READ_TIMEOUT_S=4"};
    }
    std::string fault;
    // Atomic, because the server's threads count while the test's thread reads.
    std::atomic<int> requests{0};

  private:
    update_peers::Certificate cert_;
    // Declared last and so destroyed first, while the fault and the counter its handler uses still
    // exist.
    std::unique_ptr<update_peers::Running> running_;
};

struct Driver {
    testing_support::TempDir dir;
    fs::path data = dir / "data";
    // The folder does not exist until install() or a download makes it.
    fs::path models = data / "ocr" / "v1";

    update_peers::Conversation start(std::vector<std::string> env = {}) {
        return update_peers::Conversation(testing_support::bin_dir() / "sorrel-invoke",
                                          {"--data-dir", data.string()}, env);
    }
    // With 3 the set is complete, with 2 the configuration is missing, with 1 only the first model
    // is there. Call it once for each Driver, as copy_file fails on a file that exists.
    void install(int count) {
        fs::create_directories(models);
        for (int i = 0; i < count; ++i) fs::copy_file(kModels / kNames[i], models / kNames[i]);
    }
};

// A call may yield channel messages first; the answer is the last line, so the list must not be
// empty.
Json answer(const std::vector<Json>& lines) {
    return lines.back();
}
Json ok_line(const std::string& text) {
    return Json{{"ok", text}};
}
Json err_line(const std::string& text) {
    return Json{{"err", text}};
}
Json install_step() {
    return Json{{"kind", "install"}};
}

// The picture travels as a base64 body and the job as a header, unlike the other commands, which
// take their values in args.
Json recognize(update_peers::Conversation& driver, const std::string& picture,
               const std::string& job) {
    return answer(driver.call({{"cmd", "recognize_text"},
                               {"body", core::base64_encode(core::as_bytes(picture))},
                               {"headers", {{"x-ocr-job", job}}}}));
}

std::string hello_png() {
    return testing_support::render_png(
        700, 130, 56, [](void* cr) { testing_support::draw_text(cr, 20, 85, "HELLO WORLD 2024"); });
}

}  // namespace

TEST(OcrJobsDriver, JobsRecognitionAndRequestChecks) {
    Driver d;
    d.install(3);
    auto driver = d.start();
    EXPECT_EQ(answer(driver.call({{"cmd", "begin_picture_ocr"}})),
              Json::parse(R"({"ok":{"id":"1","ready":true}})"));
    // Each begin opens a further job, and both stay open for the checks below.
    EXPECT_EQ(answer(driver.call({{"cmd", "begin_picture_ocr"}}))["ok"]["id"], "2");
    // Closing a job that was never opened is no error.
    EXPECT_EQ(answer(driver.call({{"cmd", "close_picture_ocr"}, {"args", {{"jobId", "77"}}}})),
              Json::parse(R"({"ok":null})"));

    EXPECT_EQ(recognize(driver, hello_png(), "1"), ok_line("HELLO WORLD 2024"));
    // 50 MiB exactly reaches the worker (and is no picture); the empty body too.
    EXPECT_EQ(recognize(driver, std::string(52'428'800, 'x'), "1"), err_line(kDecode));
    EXPECT_EQ(recognize(driver, "", "1"), err_line(kDecode));
    // The limit is 50 * 1024 * 1024 = 52428800 bytes; one byte more gets the size message instead
    // of the decoding one.
    EXPECT_EQ(recognize(driver, std::string(52'428'801, 'x'), "1"),
              err_line("고른 그림의 용량이 50 MB를 넘습니다."));
    // An empty id, an unknown one, one with a control character, one outside ASCII and a closed
    // one all give the same answer. Job 2 is open until its turn comes.
    for (const std::string job : {"", "7", "1\x01", "1\xc3\xa9", "2"}) {
        if (job == "2") driver.call({{"cmd", "close_picture_ocr"}, {"args", {{"jobId", "2"}}}});
        EXPECT_EQ(recognize(driver, hello_png(), job), err_line(kCancelled)) << job;
    }
    // The job is valid here, so the refusal comes from sending JSON arguments where picture bytes
    // are expected.
    const Json json_body = {
        {"cmd", "recognize_text"}, {"args", {{"x", 1}}}, {"headers", {{"x-ocr-job", "1"}}}};
    EXPECT_EQ(answer(driver.call(json_body)), err_line("그림을 읽을 수 없습니다."));
    EXPECT_EQ(driver.finish(), 0);
}

TEST(OcrJobsDriver, WorkerFailuresGiveTheGeneralText) {
    for (const char* how : {"stall", "garbage", "exit3"}) {
        Driver d;
        d.install(3);
        // The stalling worker would not end by itself, so the limit is cut to 1.5 seconds.
        auto driver = d.start(
            {std::string("SORREL_TEST_OCR_WORKER=") + how, "SORREL_TEST_OCR_WORKER_LIMIT_MS=1500"});
        driver.call({{"cmd", "begin_picture_ocr"}});
        EXPECT_EQ(recognize(driver, hello_png(), "1"), err_line(kGeneric)) << how;
        // Workers are found by the model folder in their command line. Each pass has its own
        // temporary folder, so other drivers' workers are not counted.
        EXPECT_EQ(testing_support::processes_naming(d.models.string()), 0) << how;
        driver.finish();
    }
}

TEST(OcrJobsDriver, ClosingTheRunningJobKillsItsWorker) {
    Driver d;
    d.install(3);
    ::setenv("SORREL_TEST_OCR_WORKER", "stall", 1);  // this test's process only
    testing_support::DriverSession driver({"--data-dir", d.data.string()});
    driver.call({{"cmd", "begin_picture_ocr"}});
    // Sent without waiting for the answer, because the close must arrive while the recognition is
    // running.
    driver.send({{"cmd", "recognize_text"},
                 {"body", core::base64_encode(core::as_bytes(hello_png()))},
                 {"headers", {{"x-ocr-job", "1"}}}});
    // Closing before the worker exists would test a job cancelled early, not a worker being
    // killed.
    while (testing_support::processes_naming(d.models.string()) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    driver.send({{"cmd", "close_picture_ocr"}, {"args", {{"jobId", "1"}}}});
    // The recognition is answered before the close that ended it, and by then the worker must be
    // gone.
    EXPECT_EQ(driver.next_answer(), err_line(kCancelled));
    EXPECT_EQ(driver.next_answer(), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(testing_support::processes_naming(d.models.string()), 0);
    EXPECT_EQ(driver.finish(), 0);
}

namespace {

// Progress is reported over all the files together, so the expected total is their sum.
std::uint64_t total_size() {
    std::uint64_t total = 0;
    for (const char* name : kNames) total += fs::file_size(kModels / name);
    return total;
}

// Returns the answer and, if asked, collects the step messages that came before it, in order.
Json download_call(update_peers::Conversation& driver, const std::string& job,
                   std::vector<Json>* steps = nullptr) {
    auto lines = driver.call(
        {{"cmd", "download_picture_ocr"}, {"args", {{"jobId", job}, {"onStep", "__CHANNEL__:1"}}}});
    // Writing i + 1 < size leaves out the last line, the answer, without subtracting from an
    // unsigned size.
    if (steps)
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].contains("channel")) steps->push_back(lines[i]["message"]);
    return lines.back();
}

Json failure(const std::string& kind, const std::string& message) {
    return Json{{"err", {{"kind", kind}, {"message", message}}}};
}

// Every name in the model folder with a digest of its content.
std::map<std::string, std::string> digests(const fs::path& models) {
    std::map<std::string, std::string> out;
    // A missing folder counts as an empty one, so the two compare equal.
    if (!fs::exists(models)) return out;
    for (const auto& name : testing_support::names_in(models))
        out[name] = core::sha256_hex(testing_support::read_file(models / name));
    return out;
}

// Names in the model folder that are not model files.
std::vector<std::string> leftovers(const fs::path& models) {
    std::vector<std::string> out;
    if (!fs::exists(models)) return out;
    for (const auto& name : testing_support::names_in(models))
        if (name.starts_with(".tmp")) out.push_back(name);
    return out;
}

}  // namespace

TEST(OcrDownload, InstallsTheModelsWhenOneIsMissing) {
    testing_support::TempDir certs;
    ModelServer server(certs.path());
    Driver d;
    // Two of the three files are there, which must not count as ready.
    d.install(2);
    auto driver = d.start(server.env());
    EXPECT_EQ(answer(driver.call({{"cmd", "begin_picture_ocr"}}))["ok"]["ready"], false);
    std::vector<Json> steps;
    EXPECT_EQ(download_call(driver, "1", &steps), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(server.requests, 3);  // all three, whichever was missing
    const auto total = total_size();
    // The least possible is the first progress at 0, the one at the full total and the install
    // step.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.front(), (Json{{"kind", "download"}, {"received", 0}, {"total", total}}));
    // Progress must reach the exact total before installation starts.
    EXPECT_EQ(steps[steps.size() - 2],
              (Json{{"kind", "download"}, {"received", total}, {"total", total}}));
    EXPECT_EQ(steps.back(), install_step());
    for (const char* name : kNames) {
        EXPECT_EQ(testing_support::read_file(d.models / name),
                  testing_support::read_file(kModels / name));
        // All permission bits are compared: the owner may read and write, and nobody else has
        // access.
        EXPECT_EQ(fs::status(d.models / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    // This also opens job 2, which the next download uses.
    EXPECT_EQ(answer(driver.call({{"cmd", "begin_picture_ocr"}}))["ok"]["ready"], true);

    // Installed: answered at once, nothing fetched, no step.
    steps.clear();
    EXPECT_EQ(download_call(driver, "2", &steps), Json::parse(R"({"ok":null})"));
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(server.requests, 3);
    driver.finish();
}

TEST(OcrDownload, ServerFaultsLeaveTheModelFolderAsItWas) {
    testing_support::TempDir certs;
    ModelServer server(certs.path());
    const std::string network = "인터넷 연결을 확인한 뒤 다시 시도해 주세요.";
    const std::string verify = "파일을 다시 다운로드해 주세요.";
    struct Case {
        const char* fault;
        Json expected;
    };
    // A refused or silent server is a connection problem, while a wrong length or content asks for
    // a new download.
    const Case cases[] = {
        {"404", failure("network", network)},   {"length", failure("verify", verify)},
        {"extra", failure("verify", verify)},   {"corrupt", failure("verify", verify)},
        {"stall", failure("network", network)},
    };
    Driver d;
    // One model is already in place, so the comparison also shows that a failed download does not
    // replace or remove an installed file.
    d.install(1);
    const auto before = digests(d.models);
    auto driver = d.start(server.env());
    driver.call({{"cmd", "begin_picture_ocr"}});
    for (const auto& c : cases) {
        server.fault = c.fault;
        std::vector<Json> steps;
        EXPECT_EQ(download_call(driver, "1", &steps), c.expected) << c.fault;
        // Only "corrupt" gets as far as installing: it spoils the last file without changing its
        // length, while the other faults stop the transfer at the first file.
        const bool installing = !steps.empty() && steps.back() == install_step();
        EXPECT_EQ(installing, std::string(c.fault) == "corrupt") << c.fault;
        // Names and contents must both match, so an added file fails as surely as a changed one.
        EXPECT_EQ(digests(d.models), before) << c.fault;
        EXPECT_TRUE(leftovers(d.models).empty()) << c.fault;
    }
    // The lock was released every time: a sound download goes through.
    server.fault.clear();
    EXPECT_EQ(download_call(driver, "1"), Json::parse(R"({"ok":null})"));
    driver.finish();
}

TEST(OcrDownload, ClosedJobsAndWaitingDownloads) {
    testing_support::TempDir certs;
    ModelServer server(certs.path());
    Driver d;
    auto driver = d.start(server.env());
    driver.call({{"cmd", "begin_picture_ocr"}});
    driver.call({{"cmd", "close_picture_ocr"}, {"args", {{"jobId", "1"}}}});
    // A closed job is refused before the server is contacted, as the zero requests show.
    EXPECT_EQ(download_call(driver, "1"), failure("canceled", kCancelled));
    EXPECT_EQ(server.requests, 0);
    driver.finish();

    // Two together: the second waits for the first and fetches nothing.
    Driver e;
    // This session is given no environment of its own, so the variables are set in the test's
    // process. putenv keeps the pointer it gets, so each string is a copy that is never freed.
    for (const auto& var : server.env()) ::putenv(strdup(var.c_str()));
    testing_support::DriverSession together({"--data-dir", e.data.string()});
    together.call({{"cmd", "begin_picture_ocr"}});
    // Both downloads belong to one job but report on different channels.
    for (int i = 0; i < 2; ++i)
        together.send({{"cmd", "download_picture_ocr"},
                       {"args", {{"jobId", "1"}, {"onStep", "__CHANNEL__:" + std::to_string(i)}}}});
    EXPECT_EQ(together.next_answer(), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(together.next_answer(), Json::parse(R"({"ok":null})"));
    // Three requests for two downloads, not six: the second finds the models installed when its
    // turn comes.
    EXPECT_EQ(server.requests, 3);
}

TEST(OcrDownload, ClosingTheJobMidTransferCancelsAndReleasesTheLock) {
    testing_support::TempDir certs;
    ModelServer server(certs.path());
    server.fault = "stall";
    Driver d;
    // These variables include the read limit of 4 seconds, so the longer one must be set after
    // them. With 4, the stalled transfer could end as a network failure before the close cancels
    // it.
    for (const auto& var : server.env()) ::putenv(strdup(var.c_str()));
    ::setenv("SORREL_TEST_OCR_READ_TIMEOUT_S", "60", 1);
    testing_support::DriverSession driver({"--data-dir", d.data.string()});
    driver.call({{"cmd", "begin_picture_ocr"}});
    driver.send(
        {{"cmd", "download_picture_ocr"}, {"args", {{"jobId", "1"}, {"onStep", "__CHANNEL__:1"}}}});
    while (server.requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A request has reached the server by now, so the close meets a transfer under way.
    driver.send({{"cmd", "close_picture_ocr"}, {"args", {{"jobId", "1"}}}});
    EXPECT_EQ(driver.next_answer(), failure("canceled", kCancelled));
    // The close has its own answer, which must be taken here or the next call would read it as its
    // own.
    driver.next_answer();
    // The lock is free again: a download of a new job goes through.
    server.fault.clear();
    driver.call({{"cmd", "begin_picture_ocr"}});
    // Job 1 is closed for good, so the new download runs under job 2.
    EXPECT_EQ(driver.call({{"cmd", "download_picture_ocr"},
                           {"args", {{"jobId", "2"}, {"onStep", "__CHANNEL__:2"}}}}),
              Json::parse(R"({"ok":null})"));
    // The cancelled transfer must not leave its temporary files beside the installed models.
    EXPECT_TRUE(leftovers(d.models).empty());
}
