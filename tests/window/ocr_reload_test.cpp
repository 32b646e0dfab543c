// A page load in the window program cancels the recognition under way: its
// worker process is killed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace fs = std::filesystem;

// The worker is found by the models folder's path, which lies under this test's own temporary
// home, so a count of processes naming it leaves out other tests' workers.
TEST(OcrWindow, PageReloadKillsTheRunningWorker) {
    testing_support::TempDir home;
    window_testing::Session session(home.path());
    const fs::path models = session.data_dir() / "ocr" / "v1";
    fs::create_directories(models);
    for (const char* name : {"paddle-det.onnx", "qota-fp32.onnx", "qota-config.json"})
        fs::copy_file(fs::path(SORREL_OCR_TEST_MODELS) / name, models / name);
    window_testing::Program program(session, {.env = {"SORREL_TEST_OCR_WORKER=stall"}});
    ASSERT_TRUE(program.page_ready()) << program.log();

    // The recognition request is not awaited, so the script returns the job while its answer is
    // still pending.
    auto job =
        window_testing::page_value(program,
                                   "const job = await __sorrel.invoke('begin_picture_ocr');"
                                   "__sorrel.request('recognize_text', new Uint8Array([1, 2, 3]),"
                                   "                 {headers: {'x-ocr-job': job.id}});"
                                   "return job;");
    EXPECT_EQ(job["id"], "1");
    // Seeing the worker first matters: without it, the count of 0 awaited after the reload could
    // hold before any worker had started.
    ASSERT_TRUE(window_testing::eventually([&] {
        return testing_support::processes_naming(models.string()) == 1;
    })) << program.log();
    // The timer puts the reload off until the script has returned, as its answer would otherwise
    // be lost with the page.
    window_testing::page_value(program, "setTimeout(() => location.reload(), 0); return true;");
    EXPECT_TRUE(window_testing::eventually([&] {
        return testing_support::processes_naming(models.string()) == 0;
    })) << program.log();
    // The job went with the page.
    ASSERT_TRUE(window_testing::eventually([&] { return program.page_ready(); }));
    // The new page asks with the old page's job id, 1, and gets the cancellation text as the
    // value.
    EXPECT_EQ(window_testing::page_value(
                  program,
                  "return (await __sorrel.request('recognize_text', new Uint8Array([1]),"
                  "                               {headers: {'x-ocr-job': '1'}})).value;"),
              "글자 인식을 취소했습니다.");
}
