// Reading the document frames and building the write bodies that the page
// exchanges with the document commands, for tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct DocumentFrame {
    std::string name;
    std::string path;
    std::string key;
    std::string content;
};

inline std::uint32_t frame_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Splits a document frame; throws when its lengths do not fit the bytes.
inline DocumentFrame parse_frame(std::string_view bytes) {
    if (bytes.size() < 12) throw std::runtime_error("frame shorter than its header");
    std::size_t n = frame_u32(bytes, 0), p = frame_u32(bytes, 4), k = frame_u32(bytes, 8);
    if (12 + n + p + k > bytes.size()) throw std::runtime_error("frame lengths past its end");
    DocumentFrame f;
    f.name = bytes.substr(12, n);
    f.path = bytes.substr(12 + n, p);
    f.key = bytes.substr(12 + n + p, k);
    f.content = bytes.substr(12 + n + p + k);
    return f;
}

// A write request body: the path's length, the path, the document.
inline std::string write_body(std::string_view path, std::string_view document) {
    std::string out;
    auto len = static_cast<std::uint32_t>(path.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>(len >> (8 * i) & 0xff);
    out += path;
    out += document;
    return out;
}

// A picture frame: its JSON header as written and the picture's bytes.
struct PictureFrame {
    std::string header;
    std::string bytes;
};

inline PictureFrame parse_picture_frame(std::string_view frame) {
    if (frame.size() < 4) throw std::runtime_error("picture frame shorter than its length");
    std::size_t j = frame_u32(frame, 0);
    if (4 + j > frame.size()) throw std::runtime_error("picture header past the frame's end");
    return {std::string(frame.substr(4, j)), std::string(frame.substr(4 + j))};
}

// A picture frame list: each frame after its own length.
inline std::vector<PictureFrame> parse_picture_frames(std::string_view list) {
    std::vector<PictureFrame> out;
    std::size_t at = 0;
    while (at < list.size()) {
        if (list.size() - at < 4) throw std::runtime_error("frame length cut short");
        std::size_t f = frame_u32(list, at);
        if (list.size() - at - 4 < f) throw std::runtime_error("frame past the list's end");
        out.push_back(parse_picture_frame(list.substr(at + 4, f)));
        at += 4 + f;
    }
    return out;
}

}  // namespace testing_support
