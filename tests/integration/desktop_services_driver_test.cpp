// Printing and PDF, spelling and fonts through the headless driver's real
// command road: merge, spelling and fonts work there; what needs a window
// answers the shell's texts.
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/pdf.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;

TEST(DesktopServicesDriver, WhatWorksWithoutAWindow) {
    testing_support::TempDir dir;
    // The frame carries two separate 300 by 200 PDFs as pages, so the merge has real input to join
    // rather than one file to pass through.
    std::string frame = testing_support::print_frame(
        "제목", {{300, 200, testing_support::make_pdf({{"one", 300, 200}})},
                 {300, 200, testing_support::make_pdf({{"two", 300, 200}})}});
    // A request is a line of JSON text, so the binary frame has to travel as base64 in "body".
    std::string body = core::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    auto result = testing_support::run_driver(
        {"--data-dir", dir.path()},
        {
            Json{{"cmd", "merge_pdf"}, {"body", body}},
            Json{{"cmd", "merge_pdf"}, {"args", Json::object()}},
            Json{{"cmd", "print_pdf"}, {"body", body}},
            Json{{"cmd", "capture_pdf_page"},
                 {"args", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}},
            Json{{"cmd", "print_to_pdf"}, {"args", Json::object()}},
            Json{{"cmd", "check_spelling"}, {"args", {{"texts", {"helo world", ""}}}}},
            Json{{"cmd", "local_font_face"}, {"args", {{"name", "nanumgothic"}, {"bold", false}}}},
        },
        std::chrono::seconds(120), {"HOME=" + dir.path().string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    auto lines = testing_support::json_lines(result);
    // The indexing below relies on seven answers, one per request in request order.
    ASSERT_EQ(lines.size(), 7u) << result.err;
    auto merged = core::base64_decode(lines[0].value("raw", ""));
    ASSERT_TRUE(merged && merged->size() > 100) << lines[0];
    EXPECT_EQ(std::string(merged->begin(), merged->begin() + 5), "%PDF-");
    // The same command with "args" in place of "body" is refused, since pages are taken from a raw
    // request alone.
    EXPECT_EQ(lines[1], (Json{{"err", "PDF 쪽은 원시 요청으로만 받는다"}}));
    EXPECT_EQ(lines[2], (Json{{"err", "window not found"}}));
    EXPECT_EQ(lines[3], (Json{{"err", "webview not found"}}));
    EXPECT_EQ(lines[4], (Json{{"err", "이 기기에서는 인쇄와 PDF 저장을 쓸 수 없습니다"}}));
    // There is one list per text: "helo" starts at 0 and is 4 long, giving [0,4], while the empty
    // text still gets its own empty list.
    EXPECT_EQ(lines[5], (Json{{"ok", Json::parse("[[[0,4]],[]]")}})) << lines[5];
    // An error answer has no "raw", so the default "" makes this fail as well.
    EXPECT_FALSE(lines[6].value("raw", "").empty()) << lines[6];
}

}  // namespace
