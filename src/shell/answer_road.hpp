// The way one command's answer goes back to the page. A small answer is the
// scheme answer's body. A large raw answer goes a faster way, which the
// scheme answer only names in a header:
// - written by the command straight into an answer region (AnswerRegions):
//   the page takes it from there, with no copy (x-sorrel-bulk);
// - else, where the page takes answers from shared memory, copied into an
//   answer region of its own (x-sorrel-bulk);
// - else, where the call has a page link, sent as Base64 pieces through page
//   scripts (x-sorrel-bytes; page_link.hpp says why).
// Beside the answer, x-sorrel-channels tells the bridge how many messages
// each channel of the call was sent before it, so the page sees them first.
//
// No GTK here: the window shell finishes the scheme request with what this
// leaves of the answer and the headers it gives.
//
// Threads: any (the thread that answers the call).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/request.hpp"
#include "shell/bulk_memory.hpp"
#include "shell/page_link.hpp"

namespace shell {

inline constexpr const char* kChannelCountsHeader = "x-sorrel-channels";
inline constexpr const char* kBytesHeader = "x-sorrel-bytes";
inline constexpr const char* kBulkAnswerHeader = "x-sorrel-bulk";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class AnswerRoad {
  public:
    // The ways a call has: its page load's link (none for callers without
    // channels), the table the page takes shared answers from and the regions
    // commands write them into (both none where the page takes none), and the
    // call's channel ids, filled once its arguments are read.
    AnswerRoad(std::shared_ptr<PageLink> link, std::shared_ptr<bulk::BulkTable> takes,
               std::shared_ptr<bulk::AnswerRegions> regions,
               std::shared_ptr<const std::vector<std::uint32_t>> channels)
        : link_(std::move(link)),
          takes_(std::move(takes)),
          regions_(std::move(regions)),
          channels_(std::move(channels)) {}

    // Sends what of `answer` goes another way and answers the headers that
    // name it; what stays in `answer` (its bytes owned, none lent) is the
    // scheme answer's body.
    HeaderList send(ipc::Answer& answer) const;

  private:
    std::shared_ptr<PageLink> link_;
    std::shared_ptr<bulk::BulkTable> takes_;
    std::shared_ptr<bulk::AnswerRegions> regions_;
    std::shared_ptr<const std::vector<std::uint32_t>> channels_;
};

}  // namespace shell
