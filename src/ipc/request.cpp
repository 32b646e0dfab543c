#include "ipc/request.hpp"

#include <strings.h>

namespace ipc {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (key.size() == name.size() &&
            strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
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
    Deliver deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(answer));
}

}  // namespace ipc
