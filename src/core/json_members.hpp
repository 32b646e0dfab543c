// Filling a core::Json object member by member, as both JSON readers do.
// The library's order-keeping map finds a key by walking every member before
// it, so an object of n keys built through it costs n²/2 comparisons: a peer
// could hold a thread for minutes with a few megabytes of keys. This keeps,
// beside an object that is no longer small, a hash of where each key stands,
// keyed per process: with the library's unkeyed string hash a peer can choose
// keys that all land in one run of the table, which is the walk again.
//
// Core-internal; one object, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/keyed_hash.hpp"

namespace core::json_detail {

class MemberIndex {
  public:
    // `members` must be left to this index until the object is complete.
    explicit MemberIndex(Json::object_t& members) : members_(&members) {}

    // The member for `key` and whether it is new: a new one (null) goes at
    // the end; a key given again keeps its first place, as the library's map
    // keeps it, and `key` is left as it was.
    std::pair<Json*, bool> place(std::string&& key) {
        Container& all = *members_;
        if (slots_.empty() && all.size() < kScanned) {
            for (auto& member : all)
                if (member.first == key) return {&member.second, false};
            all.emplace_back(std::move(key), nullptr);
            return {&all.back().second, true};
        }
        if (slots_.empty()) {
            for (const auto& member : all) hashes_.push_back(hash(member.first));
            rehash(kScanned * 4);
        }
        const std::size_t h = hash(key);
        std::size_t slot = h & (slots_.size() - 1);
        for (; slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
            const std::size_t at = slots_[slot] - 1;
            if (hashes_[at] == h && all[at].first == key) return {&all[at].second, false};
        }
        all.emplace_back(std::move(key), nullptr);
        hashes_.push_back(h);
        slots_[slot] = static_cast<std::uint32_t>(all.size());
        // At most half full, so a search meets an empty slot soon.
        if (all.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return {&all.back().second, true};
    }

  private:
    // The map's own vector: appending there skips the map's search.
    using Container = Json::object_t::Container;
    // Below this many members a walk is cheaper than hashing.
    static constexpr std::size_t kScanned = 16;

    static std::size_t hash(std::string_view key) { return keyed_hash(key); }

    // Open addressing over the members' places (plus one; zero is an empty
    // slot), `size` slots, a power of two.
    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        for (std::size_t at = 0; at < hashes_.size(); ++at) {
            std::size_t slot = hashes_[at] & (size - 1);
            while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
            slots_[slot] = static_cast<std::uint32_t>(at + 1);
        }
    }

    Container* members_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::size_t> hashes_;  // each member's key's, by place
};

}  // namespace core::json_detail
