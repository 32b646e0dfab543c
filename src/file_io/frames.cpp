#include "file_io/frames.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.hpp"
#include "file_io/path_parts.hpp"

namespace file_io {
namespace {

void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reserves `size` bytes; a large buffer is first offered transparent huge
// pages. Filling tens of megabytes of fresh memory is otherwise dominated by
// one page fault per 4 KiB (a 50 MiB document: 12,800 faults), which makes
// reading a document into memory several times slower than reading the file.
// Where huge pages are off, the advice is ignored.
void reserve_large(core::Bytes& out, std::size_t size) {
    constexpr std::size_t kLarge = 8 << 20;
    out.reserve(size);
    if (size < kLarge) return;
    // Nothing of the reserved space beyond the kept bytes has been touched
    // yet, so the advice reaches it before the first fault.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
    auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Appends the whole file to `out` (whose first `offset` bytes are kept),
// reading into the buffer itself so a large document is never copied.
IoStatus read_into(const std::filesystem::path& path, core::Bytes& out, std::size_t offset) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail_errno(errno);
    struct stat st {};
    std::size_t hint = 0;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        hint = static_cast<std::size_t>(st.st_size);
    // One byte more than the size, so a file that has not grown ends at the
    // first short read without another allocation.
    reserve_large(out, offset + hint + 1);
    out.resize(offset + hint + 1);
    std::size_t used = offset;
    for (;;) {
        if (used == out.size())
            out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 65536));
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return {};
}

}  // namespace

IoResult<core::Bytes> read_whole_file(const std::filesystem::path& path) {
    core::Bytes bytes;
    auto read = read_into(path, bytes, 0);
    if (!read) return std::unexpected(std::move(read.error()));
    return bytes;
}

std::expected<core::Bytes, std::string> frame_document(const std::filesystem::path& requested,
                                                       const std::optional<DocumentTarget>& target,
                                                       const core::Bytes* held) {
    auto name = file_name(requested);
    std::string name_text = name ? core::utf8_lossy(*name) : std::string();
    std::string path_text = core::utf8_lossy(requested.native());
    std::string key = target ? target->key() : std::string();

    core::Bytes frame(12);
    std::size_t prefix = 12 + name_text.size() + path_text.size() + key.size();
    auto read = read_into(target ? target->path : requested, frame, prefix);
    if (!read) {
        if (read.error().kind() == ErrorKind::NotFound && held) {
            frame.resize(prefix + held->size());
            std::memcpy(frame.data() + prefix, held->data(), held->size());
        } else {
            return std::unexpected(io_error_text(read.error(), false));
        }
    }
    if (!name) return std::unexpected("파일 이름을 읽을 수 없습니다");

    put_u32(frame.data(), static_cast<std::uint32_t>(name_text.size()));
    put_u32(frame.data() + 4, static_cast<std::uint32_t>(path_text.size()));
    put_u32(frame.data() + 8, static_cast<std::uint32_t>(key.size()));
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
    if (body.size() - 4 < length) return std::nullopt;
    auto path = body.subspan(4, length);
    return WriteBody{core::as_text(path), body.subspan(4 + length)};
}

bool is_digest_text(std::string_view value) {
    if (value.size() != 64) return false;
    for (char c : value) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace file_io
