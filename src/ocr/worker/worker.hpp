// The recognition worker: this program's executable started with
// `--ocr-worker <model folder>` recognises the one picture framed on its
// standard input and answers {"Ok":text} or {"Err":sentence} on standard
// output. It ends with status 0 once it has answered, and at once, also with
// status 0, when anything happens on its standard input after the frame
// (more bytes, its end): the host has gone or no longer waits.
#pragma once

#include <cstdint>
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

// The most private memory (heap, anonymous maps, thread stacks: the kernel's
// data limit) a worker may hold, set before the picture is decoded. The
// decoders are bounded by the pixel budget; this is the ceiling for whatever
// a check did not catch: past it an allocation fails and the picture
// answers the generic failure (or the worker ends, which its host answers
// the same way), instead of the machine paging. Measured (bench/picture_budget.sh): a
// picture of the whole budget peaks at about 1.15 GiB (an interlaced 16-bit
// RGBA PNG of 10000 × 10000, decoded whole; every other type 0.45 GiB or
// less), a text page read by ONNX Runtime at about 0.3 GiB; the rest is
// room to spare.
inline constexpr std::uint64_t kDataCeiling = std::uint64_t(2) << 30;

// The whole exchange; the caller then ends the process. `fault` is acted on
// in test builds only; `data_ceiling` is kDataCeiling outside tests.
void serve(int argc, char** argv, Fault fault = Fault::none,
           std::uint64_t data_ceiling = kDataCeiling);

// The reply object, compact, characters beyond ASCII written as they are.
std::string reply(bool ok, std::string_view text);

}  // namespace ocr::worker
