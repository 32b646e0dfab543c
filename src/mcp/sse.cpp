#include "mcp/sse.hpp"

namespace mcp {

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
        std::size_t end = piece.find_first_of("\r\n");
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
        if (has_data_) {
            if (!data_.empty() && data_.back() == '\n') data_.pop_back();
            keep_going = on_event_(type_, data_);
        }
        type_.clear();
        data_.clear();
        has_data_ = false;
    } else if (line.front() != ':') {
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (field == "data") {
            data_.append(value);
            data_ += '\n';
            has_data_ = true;
        } else if (field == "event") {
            type_.assign(value);
        }
        // "id" and "retry" matter only to a reader that reconnects.
    }
    line_.clear();
    return keep_going;
}

}  // namespace mcp
