/*
 * Lists the installed font families and hands out one face as a standalone font file. Both
 * commands take the cached catalogue from Database on the blocking pool. One groups its names with
 * family_groups; the other picks a face with choose_face, maps its file and lets single_face cut a
 * collection down to that face. A built catalogue is never changed: a refresh puts a new one in
 * its place under the lock, so a Face pointer holds as long as its catalogue handle does.
 */
#include "fonts/fonts.hpp"

#include <glib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/blocking.hpp"
#include "core/gobject.hpp"
#include "core/log.hpp"
#include "file_io/read_file.hpp"
#include "ipc/dispatcher.hpp"

namespace fonts {
namespace {

constexpr std::string_view kLog = "fonts";

std::string lowered(std::string_view text) {
    // The length goes along because a string_view need not end in NUL.
    core::glib::Freed<gchar> down(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    return std::string(down ? down.get() : "");
}

bool korean(const FamilyName& family) {
    std::string_view lang = family.language;
    // The separator is part of the test: "ko-KR" and "ko_KR" match, but "kok", another language,
    // does not.
    return lang == "ko" || lang.starts_with("ko-") || lang.starts_with("ko_");
}

// Reads a big-endian number without a bounds check; the caller makes sure that four bytes exist
// from `at`.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) |
           (std::uint32_t(d[at + 2]) << 8) | std::uint32_t(d[at + 3]);
}

// Overwrites four bytes that are already in `out`; it does not grow the buffer.
void put_be32(core::Bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 24);
    out[at + 1] = static_cast<std::uint8_t>(value >> 16);
    out[at + 2] = static_cast<std::uint8_t>(value >> 8);
    out[at + 3] = static_cast<std::uint8_t>(value);
}

// A read-only mapping of a whole file; font files can be large collections
// of which one face is wanted.
class Mapping {
  public:
    explicit Mapping(const file_io::RegularFile& file) : size_(file.size()) {
        // mmap refuses a length of zero, so an empty file stays unmapped; ok() still counts it as
        // a success and bytes() is empty.
        if (size_ == 0) return;
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
        if (at != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(at);
    }
    ~Mapping() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return size_ == 0 || data_; }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

  private:
    std::size_t size_;
    const std::uint8_t* data_ = nullptr;
};

}  // namespace

std::shared_ptr<const Catalogue> Database::get(bool refresh) {
    std::lock_guard lock(mutex_);
    if (!refresh && cached_) return cached_;
    // The new catalogue is complete before it replaces the old one, so a load that throws leaves
    // the cache as it was.
    cached_ = std::make_shared<const Catalogue>(source_->load());
    return cached_;
}

bool installed(const Face& face) {
    if (face.path.empty()) return false;
    for (const auto& part : face.path)
        if (part == "Subsets") return false;
    return true;
}

std::vector<std::vector<std::string>> family_groups(const Catalogue& catalogue) {
    std::map<std::string, std::vector<std::string>> groups;
    for (const Face& face : catalogue) {
        if (face.families.empty() || face.families.front().name.starts_with(".")) continue;
        // Creates the group even when the face has no Korean name, so that the family still
        // appears under its key alone.
        auto& group = groups[face.families.front().name];
        for (const FamilyName& family : face.families) {
            if (!korean(family)) continue;
            if (std::find(group.begin(), group.end(), family.name) == group.end())
                group.push_back(family.name);
        }
    }
    std::vector<std::vector<std::string>> out;
    out.reserve(groups.size());
    for (auto& [key, names] : groups) {
        if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
        out.push_back(std::move(names));
    }
    return out;
}

// Bold looks at weights 600 to 1000 for the one nearest 700, regular at weights up to 599 for the
// one nearest 400. On a tie the earlier face in the catalogue stays: with 300 and 500 both 100
// away from 400, the first one listed wins.
const Face* choose_face(const Catalogue& catalogue, std::string_view name, bool bold) {
    const std::string wanted = lowered(name);
    const int target = bold ? 700 : 400;
    const int low = bold ? 600 : 0;
    const int high = bold ? 1000 : 599;
    const Face* best = nullptr;
    for (const Face& face : catalogue) {
        if (face.style != Style::normal || face.weight < low || face.weight > high) continue;
        if (!installed(face)) continue;
        bool named = std::any_of(face.families.begin(), face.families.end(),
                                 [&](const FamilyName& f) { return lowered(f.name) == wanted; });
        if (!named) continue;
        if (!best || std::abs(face.weight - target) < std::abs(best->weight - target)) best = &face;
    }
    return best;
}

std::optional<core::Bytes> single_face(std::span<const std::uint8_t> data, unsigned index) {
    const std::uint64_t size = data.size();
    if (size < 4 || std::memcmp(data.data(), "ttcf", 4) != 0)
        return core::Bytes(data.begin(), data.end());
    // A collection opens with 12 bytes, then one 4-byte offset per face, so the entry for index 2
    // is at byte 20. The sums are 64-bit because an offset near the 32-bit limit would otherwise
    // wrap and pass the size checks.
    const std::uint64_t entry = 12 + 4 * std::uint64_t(index);
    if (entry + 4 > size) return std::nullopt;
    const std::uint64_t start = be32(data, entry);
    if (start + 6 > size) return std::nullopt;
    const std::uint64_t tables = (std::uint64_t(data[start + 4]) << 8) | data[start + 5];
    // A face header is 12 bytes plus a 16-byte record per table: 10 tables take 172 bytes.
    const std::uint64_t header = 12 + 16 * tables;
    if (start + header > size) return std::nullopt;

    // Records may name any bytes of the file, the same ones many times over.
    // A table is copied once for each distinct offset and length, and an
    // honest face never holds more table bytes than its file: a face that
    // claims more is malformed, not a reason to hold a multiple of the file.
    using Span = std::pair<std::uint64_t, std::uint64_t>;  // offset, length
    std::vector<Span> spans;
    spans.reserve(tables);
    for (std::uint64_t k = 0; k < tables; ++k) {
        const std::uint64_t record = start + 12 + 16 * k;
        // Table offsets count from the start of the whole file, not from the face, so they are
        // checked against `size` without adding `start`.
        const Span span{be32(data, record + 8), be32(data, record + 12)};
        if (span.first + span.second > size) return std::nullopt;
        spans.push_back(span);
    }
    std::vector<Span> distinct = spans;
    // The order also serves the copy loop, whose lower_bound finds each record's slot in `placed`.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::uint64_t claimed = 0;
    for (const Span& span : distinct) claimed += span.second;
    if (claimed > size) return std::nullopt;

    core::Bytes out;
    // Padding adds at most three bytes per distinct table, so this is enough for the whole output.
    out.reserve(header + claimed + 3 * distinct.size());
    out.assign(data.begin() + start, data.begin() + start + header);
    std::vector<std::optional<std::uint32_t>> placed(distinct.size());
    for (std::uint64_t k = 0; k < tables; ++k) {
        const auto [offset, length] = spans[k];
        auto& at =
            placed[std::lower_bound(distinct.begin(), distinct.end(), spans[k]) - distinct.begin()];
        // The first record that names a span copies it; later ones reuse the stored position.
        if (!at) {
            if (out.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            at = static_cast<std::uint32_t>(out.size());
            out.insert(out.end(), data.begin() + offset, data.begin() + offset + length);
            // Rounds up to a multiple of four with zeros, for example 173 to 176. The header's
            // length is a multiple of four too, so each table starts aligned.
            out.resize((out.size() + 3) / 4 * 4, 0);
        }
        // Only the offset changes, since the table has moved; the record's other twelve bytes stay
        // as copied with the header.
        put_be32(out, 12 + 16 * k + 8, *at);
    }
    return out;
}

core::Bytes face_bytes(const Catalogue& catalogue, std::string_view name, bool bold) {
    const Face* face = choose_face(catalogue, name, bold);
    if (!face) return {};
    auto file = file_io::RegularFile::open(face->path);
    if (!file) return {};
    Mapping mapping(*file);
    if (!mapping.ok()) {
        core::log::warn(kLog, "a font file could not be mapped");
        return {};
    }
    // single_face returns its own copy of the bytes, so the result outlives the mapping, which
    // ends with this function.
    auto cut = single_face(mapping.bytes(), face->index);
    return cut ? std::move(*cut) : core::Bytes{};
}

void register_commands(ipc::Registry& registry, Services s) {
    using ipc::Answer;
    // The handlers' copies of `s` share the database but hold only a reference to the pool, which
    // must outlive them.
    registry.add<bool>("system_font_families", ipc::Runs::task, {"refresh"}, [s](bool refresh) {
        auto groups = core::on_blocking(s.blocking, core::current_stop_token(),
                                        [db = s.database, refresh](std::stop_token) {
                                            return family_groups(*db->get(refresh));
                                        });
        if (!groups) return Answer::message(groups.error());
        return Answer::ok(core::Json(*groups));
    });
    registry.add<std::string, bool>(
        "local_font_face", ipc::Runs::task, {"name", "bold"}, [s](std::string name, bool bold) {
            // The catalogue handle lives until face_bytes returns, so a refresh in another call
            // cannot free the chosen face. A name without a match is not an error here: it answers
            // with empty raw bytes.
            auto bytes =
                core::on_blocking(s.blocking, core::current_stop_token(),
                                  [db = s.database, name = std::move(name), bold](std::stop_token) {
                                      return face_bytes(*db->get(false), name, bold);
                                  });
            if (!bytes) return Answer::message(bytes.error());
            return Answer::raw(std::move(*bytes));
        });
}

}  // namespace fonts
