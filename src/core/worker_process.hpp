// Worker processes: this program's executable started again to do one piece
// of work on bytes it must not trust (a picture), so that what the work
// costs in memory or time, or a crash on the way, stays in the worker.
//
// The host writes one frame on the worker's standard input (the input's
// length as 32-bit little-endian, then the input) and keeps that input open;
// the worker answers on standard output and ends. A worker ends at once when
// anything happens on its standard input after the frame (more bytes, its
// end): its host has gone or no longer waits.
//
// Threads: any; run_worker blocks until the worker has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace core {

// ---- The host's side -------------------------------------------------------

// Why a worker gave no answer: `stop` was requested (cancelled), or it could
// not start, outlived its time limit, ended other than with status 0 or
// broke the exchange (failed).
enum class WorkerFailure { cancelled, failed };

// Starts the running executable with `args`, hands it `input` in one frame
// and waits, at most `limit`, for it to end: everything it wrote to standard
// output when it ended with status 0. A worker that is cancelled or runs out
// of time is killed and reaped before this returns.
std::expected<Bytes, WorkerFailure> run_worker(const std::vector<std::string>& args,
                                               std::span<const std::uint8_t> input,
                                               std::stop_token stop,
                                               std::chrono::milliseconds limit);

// ---- The worker's side -----------------------------------------------------

enum class FrameFailure { broken, too_large };
// The one frame on standard input, read unbuffered: nothing past it is
// consumed (the watchdog reads the next byte). too_large, with the input
// left unread, when the frame announces more than `max_bytes`.
std::expected<Bytes, FrameFailure> read_frame(std::uint32_t max_bytes);

// Starts the thread that ends this process, with status 0, as soon as
// standard input yields anything after the frame: a byte, its end or an
// error. False when no thread could be started.
bool start_watchdog();

// Lowers the soft and the hard data limit (RLIMIT_DATA: heap, anonymous
// maps, thread stacks) to `ceiling`, so nothing loaded later can raise it
// again: past it an allocation fails instead of the machine paging.
bool limit_data(std::uint64_t ceiling);

// Writes all of `bytes` to standard output; false when nobody reads it.
bool write_stdout(std::span<const std::uint8_t> bytes);

}  // namespace core
