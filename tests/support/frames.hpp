// Reading the document frames and building the write bodies that the page
// exchanges with the document commands, for tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace testing_support
