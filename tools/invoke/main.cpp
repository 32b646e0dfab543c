/*
 * Starts the headless driver, unless the process was launched as one of its own helpers, which is
 * checked before logging or options are touched. The driver then runs on standard input and
 * output, and its result becomes the exit status.
 */
#include <iostream>

#include "core/log.hpp"
#include "driver.hpp"
#include "media/heif_decoder.hpp"
#include "ocr/jobs.hpp"

int main(int argc, char** argv) {
    // Started as the text-recognition worker or the HEIF decoder: nothing
    // else runs.
    if (ocr::run_worker_if_requested(argc, argv)) return 0;
    if (media::run_heif_decoder_if_requested(argc, argv)) return 0;
    core::log::use_glib_sink();
    std::vector<std::string> args(argv + 1, argv + argc);
    invoke::Options options;
    if (auto error = invoke::parse_options(args, options)) {
        // Goes to standard error, so standard output carries only JSON lines.
        std::cerr << "sorrel-invoke: " << *error
                  << "\nusage: sorrel-invoke [--data-dir DIR] [--pick PATH]... [--record-opens]\n"
                  << "       [--memory-credentials] [--backend ADDRESS --backend-ca FILE]\n"
                  << "       [--google-client-id ID] [--google-auth-endpoint URL]\n"
                  << "       [--google-token-endpoint URL] [--google-ca FILE]\n"
                  << "       [--storage-suffix SUFFIX --storage-port PORT --storage-ca FILE]\n";
        return 2;
    }
    return invoke::run(options, std::cin, std::cout);
}
