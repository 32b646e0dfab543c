// The process entry of the window program.
#include <glib.h>

#include "assets/assets.hpp"
#include "core/log.hpp"
#include "media/heif_decoder.hpp"
#include "ocr/jobs.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv) {
    // Started as the text-recognition worker or the HEIF decoder: before
    // anything else, no window, no context.
    if (ocr::run_worker_if_requested(argc, argv)) return 0;
    if (media::run_heif_decoder_if_requested(argc, argv)) return 0;
    core::log::use_glib_sink();
    // The name behind the windows' class ("Sorrel"), which the launcher names.
    g_set_prgname("sorrel");
    return shell::run_program(argc, argv, assets::embedded());
}
