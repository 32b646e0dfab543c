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

// The whole exchange; the caller then ends the process.
void serve(int argc, char** argv);

// The reply object, compact, characters beyond ASCII written as they are.
std::string reply(bool ok, std::string_view text);

}  // namespace ocr::worker
