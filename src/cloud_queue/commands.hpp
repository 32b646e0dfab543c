// The page's commands on the cloud save queue: storing a new version of a
// cloud document (cloud_queue_enqueue), listing the versions that still wait
// (cloud_queue_pending), reading one back (cloud_queue_read) and the legacy
// queue id of a local path (cloud_queue_legacy_id).
//
// Each command checks what it can in its task, then hands all its file work
// to the blocking pool as one step and waits for it. They take neither the
// account lock nor a document lock: they serialise with each other and with
// other processes through ".queue.lock" alone. Errors are core::Error values,
// answered as account::Failure objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "account/session.hpp"
#include "cloud_queue/blocking.hpp"
#include "cloud_queue/store.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace cloud_queue {

// The longest JSON header an enqueue frame may carry.
inline constexpr std::uint32_t kMaxHeaderBytes = 16'384;

// The JSON header of an enqueue frame.
// "baseSha256" may be left out or null.
struct EnqueueHeader {
    std::string owner;
    std::string id;
    std::int64_t base_revision = 0;
    std::optional<std::string> base_sha256;
    std::string name;

    bool operator==(const EnqueueHeader&) const = default;
};
// The header as a page writes it into its frame.
core::Json to_json(const EnqueueHeader& header);

// A body: its 4-byte little-endian header length, the header, the document.
struct EnqueueFrame {
    EnqueueHeader header;
    std::size_t document_offset = 0;
};
// 400 "invalid backup frame" or "invalid backup metadata".
core::Result<EnqueueFrame> parse_enqueue_frame(std::span<const std::uint8_t> body);

struct Host {
    account::Session& session;
    core::TaskPool& blocking;
    std::filesystem::path data_dir;
};

// The commands' state: which accounts' queues this process already swept.
class Commands {
  public:
    explicit Commands(Host host) : host_(std::move(host)) {}

    // `payload` must be a raw body (an enqueue frame).
    core::Result<Pending> enqueue(ipc::Payload payload, std::stop_token stop);
    core::Result<std::vector<Pending>> pending(std::string_view owner, std::stop_token stop);
    core::Result<core::Bytes> read(std::string_view owner, std::string_view id,
                                   std::string_view version, std::stop_token stop);
    core::Result<std::optional<std::string>> legacy_id(std::string_view owner,
                                                       std::string_view path, std::stop_token stop);

  private:
    // The owner's queue folder, once the local data is shown to be the
    // owner's (or the owner signed out a moment ago, when `after_sign_out`).
    core::Result<std::filesystem::path> owned_root(std::string_view owner, bool after_sign_out);
    // True the first time it is asked for `owner`.
    bool first_listing(std::string_view owner);

    Host host_;
    std::mutex swept_mutex_;
    std::set<std::string, std::less<>> swept_;
};

void register_commands(ipc::Registry& registry, Host host);

}  // namespace cloud_queue
