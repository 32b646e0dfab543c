#include "core/error.hpp"

#include <cstring>

namespace core {
namespace {

// One error's own part of a description.
std::string own_text(const Error& error) {
    if (!error.is_os()) return error.message;
    return error.message + ": " + os_reason(static_cast<int>(error.code));
}

}  // namespace

std::string os_reason(int code) {
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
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
