#include "ocr/jobs.hpp"

#include <string_view>

namespace ocr {

// Recognition itself joins the program with its own module; until then a
// worker process has nothing to do and ends at once, and there are no jobs.
bool run_worker_if_requested(int argc, char** argv) {
    return argc > 1 && std::string_view(argv[1]) == "--ocr-worker";
}

void cancel_all() {}

}  // namespace ocr
