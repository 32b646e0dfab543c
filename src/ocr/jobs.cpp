#include "ocr/jobs.hpp"

#include <string_view>

#include "ocr/worker/worker.hpp"

namespace ocr {

bool run_worker_if_requested(int argc, char** argv) {
    // Exactly these 12 bytes: no prefix, suffix or other spelling counts.
    if (argc < 2 || std::string_view(argv[1]) != "--ocr-worker") return false;
    worker::serve(argc, argv);
    return true;
}

void cancel_all() {}

}  // namespace ocr
