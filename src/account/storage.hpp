// Document bytes between the program and the backend's object storage. The
// backend hands out presigned HTTPS addresses; the bytes move there over the
// program's HTTP client and the backend is told afterwards.
//
// Every step blocks its thread (backend calls, the transfer): command tasks
// only. Each takes the stop token of its task; a stop aborts the backend call
// or the transfer in flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account/checks.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"
#include "core/url.hpp"
#include "http/client.hpp"

namespace account {

// How often a guarded transfer looks at the session epoch.
inline constexpr std::chrono::milliseconds kGuardTick{200};

// The presigned address when it is https on a host under the storage suffix,
// with no port other than the default and no user name or password; else 502
// "invalid storage URL". Requests go to the parsed form's serialisation.
core::Result<core::Url> file_url(const StorageRoute& route, std::string_view address);

// 60 s plus one second per full 32 KiB.
std::chrono::seconds transfer_limit(std::uint64_t size);

// Client settings of one transfer of `size` bytes: no redirects, 10 s to
// connect, transfer_limit(size) for the whole exchange, and for downloads
// (`read_limit`) at most 60 s without a new piece of the answer.
core::Result<http::Options> file_http(const StorageRoute& route, std::uint64_t size,
                                      bool read_limit);

// PUT with "if-none-match: *" (and nothing else); 2xx and 412 count as
// stored. False when the request failed or the storage refused it.
bool put_object(const StorageRoute& route, const core::Url& address, http::Options options,
                std::span<const std::uint8_t> body, std::stop_token stop);

// One sync file up: PrepareSyncFile, the PUT, CompleteSyncFile with the same
// five values. `token` is the session the caller fetched; the stored token
// must still be it after every answer.
core::Status upload_file(Module& account, std::string_view owner, std::string_view id,
                         std::string_view name, std::string_view token,
                         std::span<const std::uint8_t> content, std::stop_token stop);

// The same with the content's SHA-256 (lowercase hex) already known, so a
// large document is not hashed a second time. `sha256` must have been taken
// of these very bytes in memory, the ones the PUT sends: a digest of a file
// that may have changed since it was read does not qualify.
core::Status upload_file(Module& account, std::string_view owner, std::string_view id,
                         std::string_view name, std::string_view token,
                         std::span<const std::uint8_t> content, std::string_view sha256,
                         std::stop_token stop);

// One sync file down: GetSyncFile, the GET, checked against the backend's
// size and digest.
core::Result<core::Bytes> download_file(Module& account, std::string_view owner,
                                        std::string_view id, std::string_view token,
                                        std::stop_token stop);

// Runs `transfer` (a function of a stop token answering a core::Result) while
// watching the session epoch every kGuardTick: when it moves, the transfer
// is stopped and the answer is 409 "account changed". A transfer that ends
// on its own answers its result, whatever the epoch is then.
template <class F>
std::invoke_result_t<F&, std::stop_token> backup_transfer(Session& session, std::stop_token stop,
                                                          F&& transfer) {
    const std::uint32_t epoch = session.epoch();
    core::LinkedStop own(stop);
    std::atomic<bool> moved{false};
    std::jthread watch([&](std::stop_token done) {
        while (core::sleep_for(done, kGuardTick)) {
            if (session.epoch() != epoch) {
                moved = true;
                own.request_stop();
                return;
            }
        }
    });
    auto result = transfer(own.token());
    watch.request_stop();
    watch.join();
    if (moved) return std::unexpected(account_changed_error());
    return result;
}

}  // namespace account
