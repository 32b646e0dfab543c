// A reader of server-sent events (the text/event-stream format) fed in the
// pieces the network hands over: lines end with CRLF, LF or CR (also when a
// CRLF is split between pieces), "data" lines join with line feeds, comments
// and the "id" and "retry" fields are read and ignored, and an event is
// handed over at the blank line that ends it. Not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mcp {

class SseReader {
  public:
    // Called for every finished event that carries data, with its type ("" when
    // it named none) and its data; false stops the reading.
    using OnEvent = std::function<bool(std::string_view type, std::string_view data)>;

    explicit SseReader(OnEvent on_event) : on_event_(std::move(on_event)) {}

    // Reads the next piece; false once a handler said stop.
    bool feed(std::string_view piece);

  private:
    bool line_done();

    OnEvent on_event_;
    std::string line_;
    std::string type_;
    std::string data_;            // the event's data, from data_start_ on
    std::size_t data_start_ = 0;  // past the field name of the first data line
    bool has_data_ = false;
    bool after_cr_ = false;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace mcp
