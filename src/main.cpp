// The process entry of the window program.
#include "assets/assets.hpp"
#include "ocr/jobs.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv) {
    // Started as the text-recognition worker: no window, no context.
    if (ocr::run_worker_if_requested(argc, argv)) return 0;
    return shell::run_program(argc, argv, assets::embedded());
}
