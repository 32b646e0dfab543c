#include "core/error.hpp"

#include <cstring>

namespace core {
namespace {

// The operating system's words for an errno value, without the number.
std::string system_words(int code) {
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

// One error's own part of a description. Many failed calls already end
// their text with the system's words, since that text is what the page or
// the log shows (the plain file errors, the shell's shared-memory bodies):
// those are not given the reason a second time.
std::string own_text(const Error& error) {
    if (!error.is_os()) return error.message;
    const int code = static_cast<int>(error.code);
    const std::string reason = os_reason(code);
    if (error.message.ends_with(reason) || error.message.ends_with(system_words(code)))
        return error.message;
    return error.message + ": " + reason;
}

}  // namespace

std::string os_reason(int code) {
    return system_words(code) + " (os error " + std::to_string(code) + ")";
}

bool Error::holds(Kind wanted) const {
    for (const Error* e = this; e; e = e->cause.get())
        if (e->kind == wanted) return true;
    return false;
}

std::string Error::described() const {
    std::string out = own_text(*this);
    for (const Error* e = cause.get(); e; e = e->cause.get()) {
        std::string part = own_text(*e);
        if (part.empty()) continue;
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

}  // namespace core
