/*
 * Carries a page call's arguments in and its one answer out. Arguments arrive as JSON text that is
 * parsed whole before the payload is replaced, or as a raw body that is viewed in place without a
 * copy. The answer leaves through a Responder, whose empty callback marks it as answered or moved
 * from.
 */
#include "ipc/request.hpp"

#include <strings.h>

namespace ipc {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        // Lengths are compared first because a string_view need not end in NUL. The first of
        // several equal headers wins.
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> raw_body(const Payload& payload) {
    if (const auto* bytes = std::get_if<Bytes>(&payload))
        return std::span<const std::uint8_t>(*bytes);
    if (const auto* shared = std::get_if<SharedBytes>(&payload)) return shared->bytes;
    return std::nullopt;
}

std::string invalid_arguments_text(std::string_view reason) {
    return "invalid JSON arguments: " + std::string(reason);
}

std::optional<std::string> take_argument_text(Request& request, std::string_view text) {
    auto args = core::json_reader::parse(text);
    if (!args) return invalid_arguments_text(args.error().text());
    take_arguments(request, std::move(*args));
    return std::nullopt;
}

void take_arguments(Request& request, core::json_reader::Tree args) {
    request.payload = std::move(args);
}

Answer Answer::raw(AnswerBytes bytes) {
    Answer answer{Kind::raw, nullptr, {}};
    // Only one of `lent` and `bytes` is filled; raw_bytes() picks by `lent.block`.
    if (bytes.lent())
        answer.lent = bytes.take_lent();
    else
        answer.bytes = bytes.take_bytes();
    return answer;
}

void Answer::own_bytes() {
    if (!lent.block) return;
    auto view = lent.view();
    // Copy before clearing `lent`, since the view points into its block.
    bytes.assign(view.begin(), view.end());
    lent = {};
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (deliver_) answer(Answer::message("command ended without an answer"));
        deliver_ = std::move(other.deliver_);
        other.deliver_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (deliver_) answer(Answer::message("command ended without an answer"));
}

void Responder::answer(Answer answer) {
    if (!deliver_) return;
    // Emptied before the call, so a second answer() made from inside the callback returns at once.
    Deliver deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(answer));
}

}  // namespace ipc
