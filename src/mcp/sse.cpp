#include "mcp/sse.hpp"

#include <cstring>

namespace mcp {
namespace {

// Where the first CR or LF of `text` is. Two memchr runs: a per-byte search
// for either character costs more than the rest of reading a long data line
// (a whole tool list) together.
std::size_t line_end(std::string_view text) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    const std::size_t before_lf =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    const void* cr = std::memchr(text.data(), '\r', before_lf);
    if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
    return lf ? before_lf : std::string_view::npos;
}

}  // namespace

bool SseReader::feed(std::string_view piece) {
    if (stopped_) return false;
    while (!piece.empty()) {
        if (after_cr_) {
            after_cr_ = false;
            if (piece.front() == '\n') {  // the LF of a CRLF
                piece.remove_prefix(1);
                continue;
            }
        }
        // A long data line (a whole tool list) is taken in runs, not byte
        // by byte.
        std::size_t end = line_end(piece);
        if (end == std::string_view::npos) {
            line_.append(piece);
            return true;
        }
        line_.append(piece.substr(0, end));
        after_cr_ = piece[end] == '\r';
        piece.remove_prefix(end + 1);
        if (!line_done()) {
            stopped_ = true;
            return false;
        }
    }
    return true;
}

bool SseReader::line_done() {
    std::string_view line = line_;
    if (!started_) {
        started_ = true;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    bool keep_going = true;
    if (line.empty()) {
        if (has_data_) keep_going = on_event_(type_, std::string_view(data_).substr(data_start_));
        type_.clear();
        data_.clear();
        data_start_ = 0;
        has_data_ = false;
    } else if (line.front() != ':') {
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (field == "data" && !has_data_) {
            // The event's first data line is its data so far: the line's
            // buffer is taken over rather than copied, and the emptied data
            // buffer gathers the next line.
            data_start_ = colon == std::string_view::npos
                              ? line_.size()
                              : static_cast<std::size_t>(value.data() - line_.data());
            data_.swap(line_);
            has_data_ = true;
        } else if (field == "data") {
            data_ += '\n';
            data_.append(value);
        } else if (field == "event") {
            type_.assign(value);
        }
        // "id" and "retry" matter only to a reader that reconnects.
    }
    line_.clear();
    return keep_going;
}

}  // namespace mcp
