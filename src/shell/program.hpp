// The window program: start-up, the one running instance, and the event loop.
#pragma once

#include "assets/assets.hpp"

namespace shell {

// Runs the program with `assets` as its page and answers the exit status:
// builds the application context on a thread with an 8 MiB stack (status
// 101 when that fails), hands the documents on the command line to an
// instance that is already running (and ends), or opens window "main" and
// runs the event loop until the program quits.
int run_program(int argc, char** argv, const assets::Set& assets);

}  // namespace shell
