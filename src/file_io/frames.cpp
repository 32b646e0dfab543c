/*
 * Builds the frame a document or attachment travels in, and takes a write request body apart
 * again. frame_document chooses between the file and the held bytes and turns errors into
 * sentences; frame_content lays out the frame for it and for callers that have already opened the
 * file. Space for the header is reserved first, the content is added behind it, and the header is
 * filled in last.
 */
#include "file_io/frames.hpp"

#include <cerrno>
#include <cstring>

#include "core/path_parts.hpp"

namespace file_io {
namespace {

// Shifting puts the lowest byte first whatever the machine's own byte order: 300 is stored as 2C
// 01 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

core::Result<ipc::AnswerBytes> frame_document(const std::filesystem::path& requested,
                                              const std::optional<DocumentTarget>& target,
                                              const core::Bytes* held) {
    auto file = RegularFile::open(target ? target->path : requested);
    // A missing file may still have bytes held for it; any other failure,
    // or a missing file without them, is the answer.
    if (!file && (file.error().kind() != ErrorKind::NotFound || !held))
        return fail_io(file.error(), false);
    // Past the test above, a missing file means there are held bytes, so one of the two is always
    // given.
    auto frame = frame_content(requested, target, file ? &*file : nullptr, held);
    if (!frame) return fail_io(frame.error(), false);
    return std::move(*frame);
}

IoResult<ipc::AnswerBytes> frame_content(const std::filesystem::path& requested,
                                         const std::optional<DocumentTarget>& target,
                                         RegularFile* file, const core::Bytes* held,
                                         std::optional<std::uint64_t> limit) {
    auto name = core::file_name(requested);
    std::string name_text = name ? core::utf8_lossy(*name) : std::string();
    std::string path_text = core::utf8_lossy(requested.native());
    std::string key = target ? target->key() : std::string();

    // The 12 is the three 4-byte lengths. A 5-byte name, an 8-byte path and a 64-byte key make 89,
    // so the content starts at offset 89.
    const std::size_t prefix = 12 + name_text.size() + path_text.size() + key.size();
    ipc::AnswerBytes frame;
    frame.resize(prefix);
    if (file) {
        // Read straight into the frame, so a large document is never copied.
        if (auto read = file->read_into(frame, limit); !read) return std::unexpected(read.error());
    } else if (held) {
        frame.append(*held);
    }
    // Tested only after the read, so a path without a file name still reports the read's own error
    // first if there is one.
    if (!name)
        return std::unexpected(IoError::own(ErrorKind::Other, "파일 이름을 읽을 수 없습니다"));

    put_u32(frame.data(), static_cast<std::uint32_t>(name_text.size()));
    put_u32(frame.data() + 4, static_cast<std::uint32_t>(path_text.size()));
    put_u32(frame.data() + 8, static_cast<std::uint32_t>(key.size()));
    // The pointer is taken after the content has been added, because growing the frame may move
    // its memory.
    std::uint8_t* at = frame.data() + 12;
    std::memcpy(at, name_text.data(), name_text.size());
    at += name_text.size();
    std::memcpy(at, path_text.data(), path_text.size());
    at += path_text.size();
    std::memcpy(at, key.data(), key.size());
    return frame;
}

std::optional<WriteBody> parse_write_body(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return std::nullopt;
    std::uint64_t length = std::uint64_t(body[0]) | std::uint64_t(body[1]) << 8 |
                           std::uint64_t(body[2]) << 16 | std::uint64_t(body[3]) << 24;
    // Subtracting from the size, known to be at least 4, cannot wrap around. With a 20-byte body
    // and a length of 10, 16 bytes remain: 10 for the path and 6 for the document. A length of
    // exactly 16 is accepted and leaves an empty document.
    if (body.size() - 4 < length) return std::nullopt;
    auto path = body.subspan(4, length);
    return WriteBody{core::as_text(path), body.subspan(4 + length)};
}

}  // namespace file_io
