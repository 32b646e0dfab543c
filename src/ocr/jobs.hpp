// Text-recognition jobs and their worker process, as start-up and the page
// loads see them.
#pragma once

namespace ocr {
// True when this process was started as the recognition worker and the
// worker has finished: the process then ends without a window.
bool run_worker_if_requested(int argc, char** argv);
// Cancels every recognition job of the page: a page load starts over.
void cancel_all();
}  // namespace ocr
