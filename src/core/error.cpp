#include "core/error.hpp"

#include <cstring>

namespace core {

std::string os_reason(int code) {
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string Error::described() const {
    if (!is_os()) return message;
    return message + ": " + os_reason(code);
}

}  // namespace core
