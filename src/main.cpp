// The process entry of the window program.
#include <string_view>

#include "assets/assets.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv) {
    // Started as its own text-recognition worker: no window, no context. The
    // worker itself joins the program with the recognition module; until
    // then such a process has nothing to do and ends at once.
    if (argc > 1 && std::string_view(argv[1]) == "--ocr-worker") return 0;
    return shell::run_program(argc, argv, assets::embedded());
}
