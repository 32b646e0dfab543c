#include "shell/answer_road.hpp"

#include <atomic>

#include "core/json.hpp"
#include "core/log.hpp"

namespace shell {
namespace {

std::string named(std::uint64_t id, std::size_t size) {
    return std::to_string(id) + ":" + std::to_string(size);
}

// Ids of answers sent in pieces; the page matches pieces to calls by them.
std::atomic<std::uint64_t> next_pieces_id{1};

}  // namespace

HeaderList AnswerRoad::send(ipc::Answer& answer) const {
    HeaderList headers;
    // Counted where the answer is given: every message the command sent
    // before answering is in.
    if (link_ && channels_ && !channels_->empty()) {
        ipc::Json object = ipc::Json::object();
        for (std::uint32_t id : *channels_) object[std::to_string(id)] = link_->sent(id);
        headers.emplace_back(kChannelCountsHeader, core::dump_json(object));
    }
    const std::size_t size = answer.raw_bytes().size();
    bool large = answer.kind == ipc::Answer::Kind::raw && size >= kBulkAnswerBytes;
    if (regions_ && answer.lent.block) {
        if (auto id = regions_->put(answer.lent, bulk::Clock::now())) {
            headers.emplace_back(kBulkAnswerHeader, named(*id, size));
            large = false;
        }
    }
    // Lent memory that was not put to use goes back: any other way sends
    // ordinary bytes.
    answer.own_bytes();
    if (takes_ && large) {
        if (auto id = takes_->put_answer(answer.bytes, bulk::Clock::now())) {
            headers.emplace_back(kBulkAnswerHeader, named(*id, answer.bytes.size()));
            core::Bytes().swap(answer.bytes);
            large = false;
        } else {
            core::log::warn("shell", "a large answer goes the slower way: " + id.error().message);
        }
    }
    if (link_ && large) {
        const std::uint64_t id = next_pieces_id++;
        if (link_->send_bytes(id, answer.bytes)) {
            headers.emplace_back(kBytesHeader, named(id, answer.bytes.size()));
            answer.bytes.clear();
        }
    }
    return headers;
}

}  // namespace shell
