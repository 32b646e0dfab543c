/*
 * Registers the print commands with the IPC registry and defines the desktop that stands in where
 * there is no window. merge_pdf and print_pdf take a raw body, which is parsed and merged on the
 * blocking pool; the first answers the merged bytes, the second passes them on to the desktop's
 * print panel. capture_pdf_page goes straight to the desktop with a rectangle. A failed step ends
 * its command with the error as a message answer.
 */
#include "core/blocking.hpp"
#include "ipc/dispatcher.hpp"
#include "print/engine.hpp"
#include "print/print.hpp"

namespace print {
namespace {

// The shell's texts for work that needs a window when there is none.
constexpr const char* kNoWindow = "window not found";
constexpr const char* kNoWebview = "webview not found";

core::Result<core::Bytes> parse_and_merge(std::span<const std::uint8_t> body) {
    auto frame = parse(body);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return engine::merge(frame->pages);
}

}  // namespace

std::optional<std::string> NoDesktop::unavailable() const {
    return kNoWindow;
}
// print_pdf stops at unavailable() and does not get here; a direct caller receives the same text.
core::Status NoDesktop::print(core::Bytes, std::string, std::stop_token) {
    return core::fail(core::Error::Kind::not_found, kNoWindow);
}
// capture_pdf_page does not ask unavailable() first, so without a window its refusal comes from
// here.
core::Result<core::Bytes> NoDesktop::capture(const Rect&, std::stop_token) {
    return core::fail(core::Error::Kind::not_found, kNoWebview);
}

void register_commands(ipc::Registry& registry, Services s) {
    using ipc::Answer;
    using ipc::Runs;

    registry.add<ipc::Raw>("merge_pdf", Runs::task, {""}, [s](ipc::Raw raw) {
        auto body = raw_body(raw);
        if (!body) return Answer::message(body.error());
        auto merged = core::on_blocking(
            s.blocking, core::current_stop_token(),
            [body = std::move(*body)](std::stop_token) { return parse_and_merge(body); });
        // Two layers of failure: the outer one means the wait gave no result, as when it is
        // cancelled, the inner one that parsing or merging failed.
        if (!merged) return Answer::message(merged.error());
        if (!*merged) return Answer::message(merged->error());
        return Answer::raw(std::move(**merged));
    });

    registry.add<ipc::Raw>("print_pdf", Runs::task, {""}, [s](ipc::Raw raw) {
        auto body = raw_body(raw);
        if (!body) return Answer::message(body.error());
        // Asked before the merge, so no work is spent on a document that cannot be printed.
        if (auto refused = s.desktop.unavailable()) return Answer::message(std::move(*refused));
        auto stop = core::current_stop_token();
        // Parsing and joining off the main thread; only the panel needs it.
        // The task owns the body: a cancelled wait may end before it does.
        using Joined = core::Result<std::pair<core::Bytes, std::string>>;
        auto merged = core::on_blocking(
            s.blocking, stop, [body = std::move(*body)](std::stop_token) -> Joined {
                auto frame = parse(body);
                if (!frame) return std::unexpected(std::move(frame.error()));
                auto pdf = engine::merge(frame->pages);
                if (!pdf) return std::unexpected(std::move(pdf.error()));
                // The title leaves as a string of its own, since the body and the frame parsed
                // from it go with the task.
                return std::pair{std::move(*pdf), std::string(frame->title)};
            });
        if (!merged) return Answer::message(merged.error());
        if (!*merged) return Answer::message(merged->error());
        auto printed =
            s.desktop.print(std::move((*merged)->first), std::move((*merged)->second), stop);
        if (!printed) return Answer::message(printed.error());
        // With GtkDesktop a panel closed without printing also counts as success, so this answer
        // does not prove that paper came out.
        return Answer::ok();
    });

    registry.add<double, double, double, double>(
        "capture_pdf_page", Runs::task, {"x", "y", "width", "height"},
        [s](double x, double y, double width, double height) {
            auto pdf =
                s.desktop.capture(capture_rect({x, y, width, height}), core::current_stop_token());
            if (!pdf) return Answer::message(pdf.error());
            return Answer::raw(std::move(*pdf));
        });

    // The page saves PDFs through merge_pdf; this one is refused whatever
    // it is sent.
    registry.add0("print_to_pdf", Runs::task,
                  [] { return Answer::message(std::string(kRefusedText)); });
}

}  // namespace print
