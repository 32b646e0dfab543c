// One page request as the transport delivers it, and the ways a command
// answers: JSON, raw bytes, or an error value. No GTK here: the window shell
// and the headless driver both build these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "ipc/answer_bytes.hpp"

namespace ipc {

using core::Bytes;
using core::Json;

// Request headers; names compare without regard to ASCII case.
class Headers {
  public:
    void add(std::string name, std::string value) {
        entries_.emplace_back(std::move(name), std::move(value));
    }
    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A raw body that lives outside the request: shared memory the shell mapped,
// or a buffer it reuses between calls. The bytes stay valid and unchanged
// while `owner` lives; whoever made the body vouches for both.
struct SharedBytes {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
};

// Arguments given as a JSON value (callers inside the program, tests), a raw
// body (owned or shared), or arguments read from the page's text into the
// tree the decoders read, every key as written (repeats included) so that a
// record's decoder can apply its own rule to a repeated key.
using Payload = std::variant<Json, Bytes, SharedBytes, core::json_reader::Tree>;

// The raw body of `payload`, wherever it lives; nothing for JSON.
std::optional<std::span<const std::uint8_t>> raw_body(const Payload& payload);

struct Answer {
    enum class Kind { json, raw, error };
    Kind kind = Kind::json;
    Json json;    // result (json) or error value (error)
    Bytes bytes;  // result (raw)
    // A raw result written into memory the transport lent (answer_bytes.hpp),
    // in place of `bytes`. Only a transport that lends memory sees one.
    LentBytes lent;

    static Answer ok(Json value = nullptr) { return {Kind::json, std::move(value), {}}; }
    static Answer raw(Bytes bytes) { return {Kind::raw, nullptr, std::move(bytes)}; }
    static Answer raw(AnswerBytes bytes);
    static Answer error(Json value) { return {Kind::error, std::move(value), {}}; }
    // A plain message: the error is the JSON string.
    static Answer message(std::string text) { return error(Json(std::move(text))); }
    // A plain message for an internal error: its message, which the module
    // worded for the user.
    static Answer message(const core::Error& failure) { return message(failure.message); }

    bool is_error() const { return kind == Kind::error; }
    // The raw result, wherever it is.
    std::span<const std::uint8_t> raw_bytes() const { return lent.block ? lent.view() : bytes; }
    // Moves a result in lent memory into `bytes`, for a road that cannot
    // send it from there.
    void own_bytes();
};

// Delivers the one answer of a request. Answering twice is ignored; a responder
// destroyed unanswered answers an error, so the page is never left waiting.
class Responder {
  public:
    using Deliver = std::function<void(Answer)>;
    Responder() = default;
    explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
    Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    ~Responder();

    void answer(Answer answer);
    bool answered() const { return !deliver_; }

  private:
    Deliver deliver_;
};

// Where channel messages go: the bridge of one page load, or the driver's
// output. Messages of one channel must arrive in the order sent.
class ChannelSink {
  public:
    virtual ~ChannelSink() = default;
    // False when the message cannot be delivered (page gone or reloaded).
    virtual bool send(std::uint32_t id, const Json& message) = 0;
};

// A per-call channel. The page passes it as the string "__CHANNEL__:<n>".
class Channel {
  public:
    static constexpr std::string_view kPrefix = "__CHANNEL__:";

    Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink)
        : id_(id), sink_(std::move(sink)) {}
    std::uint32_t id() const { return id_; }
    std::string key() const { return std::string(kPrefix) + std::to_string(id_); }
    bool send(const Json& message) const { return sink_ && sink_->send(id_, message); }

  private:
    std::uint32_t id_;
    std::shared_ptr<ChannelSink> sink_;
};

// Events to the page ("app-close-request", "app-menu-command", "opened-files",
// "cloud-export-progress").
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual bool emit(std::string_view event, const Json& payload) = 0;
};

// Who made the call, as the transport saw it.
struct Caller {
    std::string window = "main";
    std::string webview = "main";
    // True when the calling page is the program's own embedded content.
    bool local_origin = true;
    std::string url;  // the page's address when not local
};

struct Request {
    std::string name;
    Payload payload = Json::object();
    Headers headers;
    Caller caller;
    std::shared_ptr<ChannelSink> channels;
    // Memory the transport lends for a large raw answer (answer_bytes.hpp).
    std::shared_ptr<AnswerMemory> answer_memory;
    Responder responder;
};

// Takes the arguments of `request` from the JSON text the page sent. Text
// that does not parse, nested deeper than core::json_reader::kMaxDepth
// included, is refused before anything is decoded: the answer is
// "invalid JSON arguments: " and the reader's message.
std::optional<std::string> take_argument_text(Request& request, std::string_view text);
// The same for arguments already read from a larger text (the headless
// driver's request line), which must have bounded their nesting.
void take_arguments(Request& request, core::json_reader::Tree args);
// "invalid JSON arguments: " followed by `reason`.
std::string invalid_arguments_text(std::string_view reason);

// The raw body and headers of a request, for commands that take bytes. The
// body sees which kind of payload arrived, so it can refuse JSON with its own
// text.
struct Raw {
    Payload payload;
    Headers headers;

    std::optional<std::span<const std::uint8_t>> bytes() const { return raw_body(payload); }
};

}  // namespace ipc
