// The recognition worker: this program's executable started with
// `--ocr-worker <model folder>` recognises the one picture framed on its
// standard input and answers {"Ok":text} or {"Err":sentence} on standard
// output. It ends with status 0 once it has answered, and at once, also with
// status 0, when anything happens on its standard input after the frame
// (more bytes, its end): the host has gone or no longer waits.
#pragma once

#include <string>
#include <string_view>

namespace ocr::worker {

// Misbehaviour test builds can ask of the worker, to check how its host
// copes: never answer, end with status 3, or answer something that is no
// reply.
enum class Fault { none, stall, exit3, garbage };
// The fault a test setting names ("stall", "exit3", "garbage"); none for
// anything else.
Fault fault_named(std::string_view name);

// The whole exchange; the caller then ends the process. `fault` is acted on
// in test builds only.
void serve(int argc, char** argv, Fault fault = Fault::none);

// The reply object, compact, characters beyond ASCII written as they are.
std::string reply(bool ok, std::string_view text);

}  // namespace ocr::worker
