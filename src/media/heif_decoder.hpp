// The program's HEIF decoder: this program's executable started with
// `--heif-decoder <png|jpeg>` (a worker process, core/worker_process.hpp)
// decodes the one HEIF picture framed on its standard input (heif.hpp) under
// a data limit and answers it encoded: one byte for the outcome, then, when
// it is 'k', the encoded picture. The program holds only that answer: a
// file whose HEVC streams hold far more than its boxes state spends its
// memory in the worker, and a worker that fails, stalls or answers anything
// else is a picture that could not be read.
//
// One decoder runs at a time, in this process: a picture that finds one
// running waits its turn inside reencode_heif.
//
// Threads: any; reencode_heif blocks until its turn has come and its worker
// has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>

#include "core/encoding.hpp"
#include "media/codec.hpp"

namespace media {

// The most private memory a HEIF decoder may hold (the kernel's data
// limit), its input included. A noisy 10000 × 10000 picture peaks at about
// 0.65 GiB (the decoded planes, the image turned to RGB); one turned or
// mirrored by its file, or with alpha, holds up to one more RGBA copy.
inline constexpr std::uint64_t kHeifDataCeiling = std::uint64_t(2) << 30;
// How long a HEIF decoder may take: that noisy picture takes about 11 s on
// a busy machine.
inline constexpr std::chrono::seconds kHeifDecodeLimit{60};

// `data` (a HEIF picture) decoded by a HEIF decoder and encoded as `to`:
// decode when it was refused or the worker failed, ran out of time or
// answered other than a picture of that encoding; memory when the decoder
// ran out of memory; encode when encoding failed; stopped when `stop` was
// requested first, while it waited its turn (no decoder was started then)
// or while its decoder ran. The time limit counts from the decoder's start.
std::expected<core::Bytes, CodecError> reencode_heif(std::span<const std::uint8_t> data,
                                                     Encoding to, std::stop_token stop);

// True when this process was started as a HEIF decoder and has answered:
// the process then ends.
bool run_heif_decoder_if_requested(int argc, char** argv);

}  // namespace media
