// The page's text-recognition commands.
#include <memory>
#include <optional>

#include "core/blocking.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"
#include "ipc/dispatcher.hpp"
#include "ocr/download.hpp"
#include "ocr/jobs.hpp"
#include "ocr/models.hpp"
#include "ocr/worker/texts.hpp"

namespace ocr {

namespace {

constexpr std::string_view kNotRawText = "그림을 읽을 수 없습니다.";

// The model check on the blocking pool; an error when the task gave no
// answer.
core::Result<bool> ready_on(core::TaskPool& blocking, const std::filesystem::path& models,
                            std::stop_token stop) {
    // The folder is copied into the work, which therefore does not depend on the caller's path.
    // The check ignores its own stop token, so once begun it runs to its end.
    return core::on_blocking(blocking, std::move(stop),
                             [models](std::stop_token) { return model_ready(models); });
}

// Header values: visible ASCII and tabs only.
bool plain_header(std::string_view value) {
    // Read as unsigned, bytes from 128 up fail the upper bound, so UTF-8 text beyond ASCII is
    // refused. An empty value passes.
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

}  // namespace

void register_commands(ipc::Registry& registry, Module& module, core::TaskPool& blocking) {
    using ipc::Answer;
    using ipc::Runs;

    registry.add0("begin_picture_ocr", Runs::task, [&module, &blocking] {
        auto models = model_dir(module.data_dir);
        if (!models) return Answer::message(models.error());
        // Opened only once the folder is known, so the failure above leaves no job behind. If the
        // check then fails, the job is closed here, since the page never learns its id and could
        // not close it.
        std::string id = module.jobs.open();
        auto ready = ready_on(blocking, *models, core::current_stop_token());
        if (!ready) {
            module.jobs.close(id);
            return Answer::message(std::string(kRedownloadText));
        }
        core::Json job = core::Json::object();
        job["id"] = id;
        // Missing models are not an error: `ready` false tells the page that a download has to
        // come first.
        job["ready"] = *ready;
        return Answer::ok(std::move(job));
    });

    registry.add<std::string>("close_picture_ocr", Runs::sync, {"jobId"},
                              [&module](std::string id) {
                                  module.jobs.close(id);
                                  return Answer::ok();
                              });

    // Each request takes its place in the lock's line as it arrives.
    auto take_place = [&module] { return module.lock.take(); };

    // The place in line is taken on arrival, but the request is checked before waiting, so a bad
    // one is answered without waiting its turn. Each early return gives the place up as `place` is
    // destroyed.
    registry.add_taking<ipc::Raw>(
        "recognize_text", {""}, take_place, [&module](FifoLock::Place place, ipc::Raw raw) {
            const auto picture = raw.bytes();
            if (!picture) return Answer::message(std::string(kNotRawText));
            if (picture->size() > worker::kMaxPictureBytes)
                return Answer::message(std::string(worker::kTooLargeText));
            auto id = raw.headers.get("x-ocr-job");
            // Without a usable job id nothing could cancel the work, so the request is answered as
            // cancelled.
            if (!id || !plain_header(*id)) return Answer::message(std::string(kCancelledText));
            auto job = module.jobs.cancellation(std::string(*id));
            if (!job) return Answer::message(job.error());
            auto models = model_dir(module.data_dir);
            if (!models) return Answer::message(models.error());
            // Joins the job's cancellation with the task's own stop: either one ends the wait for
            // the turn and the recognition.
            core::LinkedStop stop(*job, core::current_stop_token());
            if (!place.wait(stop.token())) return Answer::message(std::string(kCancelledText));
            auto text = recognize_in_worker(*models, *picture, stop.token(), module.settings);
            place = FifoLock::Place();  // the worker has ended: the next may run
            if (!text) return Answer::message(text.error());
            return Answer::ok(core::Json(std::move(*text)));
        });

    // Shares the line with recognize_text, so models are not replaced while a worker reads them.
    // The place is held until the handler returns. Failures are answered as DownloadError objects,
    // whose kind the page can tell apart.
    registry.add_taking<std::string, ipc::Channel>(
        "download_picture_ocr", {"jobId", "onStep"}, take_place,
        [&module, &blocking](FifoLock::Place place, std::string id, ipc::Channel on_step) {
            auto job = module.jobs.cancellation(id);
            if (!job) return Answer::error(DownloadError{"canceled"}.to_json());
            auto models = model_dir(module.data_dir);
            if (!models) return Answer::error(DownloadError{"save"}.to_json());
            core::LinkedStop stop(*job, core::current_stop_token());
            if (!place.wait(stop.token()))
                return Answer::error(DownloadError{"canceled"}.to_json());
            // Checked after the wait because a download ahead in the line may have installed the
            // models: of two requests in a row, the second then answers ok without fetching.
            auto ready = ready_on(blocking, *models, stop.token());
            // Tested before `ready`, since a stopped check also gives no answer and would
            // otherwise be reported as "verify".
            if (stop.token().stop_requested())
                return Answer::error(DownloadError{"canceled"}.to_json());
            if (!ready) return Answer::error(DownloadError{"verify"}.to_json());
            if (*ready) return Answer::ok();
            auto done = download(
                *models, [&](const core::Json& step) { on_step.send(step); }, blocking,
                module.settings, stop.token());
            if (!done) return Answer::error(DownloadError::of(done.error()).to_json());
            return Answer::ok();
        });
}

}  // namespace ocr
