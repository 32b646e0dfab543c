/*
 * Packs pictures and their names into byte buffers. A JSON header is built for each picture, and
 * its length, its text and the picture's bytes are appended in that order. The list form builds
 * the headers first, so the buffer is reserved once at its final size, and puts a further length
 * before each frame.
 */
#include "media/frame.hpp"

#include "core/json.hpp"

namespace media {
namespace {

// Lowest byte first, whatever the machine's own order: 300 (0x12C) is written 2C 01 00 00. The
// value must fit 32 bits, as the cast keeps no more.
void put_u32(core::Bytes& out, std::size_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string picture_name(const std::filesystem::path& path) {
    // "a/b/" and "/" have no last component; ".." and "." count as names.
    const std::string& text = path.native();
    if (text.empty() || text.back() == '/') return "";
    return core::utf8_lossy(path.filename().native());
}

namespace {

std::string header_of(const std::string& name, const std::optional<PictureOptions>& options) {
    core::Json header = core::Json::object();
    header["name"] = name;
    // Without options the header holds the name alone, as in every frame of a list.
    if (options) {
        header["treatAsChar"] = options->treat_as_char;
        header["mouseSize"] = options->mouse_size;
        header["caption"] = options->caption;
        header["fitCell"] = options->fit_cell;
        header["previous"] = options->previous;
        header["autoRotate"] = options->auto_rotate;
    }
    return core::dump_json(header);
}

void append_frame(core::Bytes& out, const std::string& header, const core::Bytes& bytes) {
    put_u32(out, header.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

core::Bytes frame(const std::string& name, const std::optional<PictureOptions>& options,
                  const core::Bytes& bytes) {
    std::string header = header_of(name, options);
    core::Bytes out;
    out.reserve(4 + header.size() + bytes.size());
    append_frame(out, header, bytes);
    return out;
}

core::Bytes frames(const std::vector<std::pair<std::string, core::Bytes>>& pictures) {
    std::vector<std::string> headers;
    std::size_t total = 0;
    for (const auto& [name, bytes] : pictures) {
        headers.push_back(header_of(name, std::nullopt));
        // 8 is the two lengths, the frame's and the header's. A 12-byte header with 5 picture
        // bytes adds 25 here, and its frame's length is written as 4 + 12 + 5 = 21.
        total += 8 + headers.back().size() + bytes.size();
    }
    core::Bytes out;
    out.reserve(total);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        put_u32(out, 4 + headers[i].size() + pictures[i].second.size());
        append_frame(out, headers[i], pictures[i].second);
    }
    return out;
}

}  // namespace media
