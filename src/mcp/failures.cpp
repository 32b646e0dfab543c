/*
 * Turns a client error into a status and a page text, choosing the status from the error's kind. A
 * request error that is no server reply falls through from service_failure to transport_failure.
 * Texts built from the error's description pass through redact_urls on their way out.
 */
#include "mcp/failures.hpp"

#include <glib.h>

namespace mcp {
namespace {

// Where an address ends: Unicode white space or one of the closing marks.
// Answers the length of the character at `at` when it ends the address, 0
// when it does not.
std::size_t ender_at(std::string_view text, std::size_t at) {
    char c = text[at];
    if (c == '"' || c == '\'' || c == ')' || c == '>' || c == ']') return 1;
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) return g_ascii_isspace(c) ? 1 : 0;
    // A UTF-8 sequence: decode it and ask GLib whether it is white space.
    const char* start = text.data() + at;
    gunichar ch = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - at));
    // GLib answers -1 for an invalid and -2 for an incomplete sequence, and neither ends an
    // address. The caller advances byte by byte, so continuation bytes also arrive here and are
    // passed over.
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) return 0;
    if (!g_unichar_isspace(ch) && ch != 0x85) return 0;
    return static_cast<std::size_t>(g_utf8_next_char(start) - start);
}

std::string communication_failed(const Error& error) {
    return redact_urls("MCP 서버와 통신하지 못했습니다: " + error.described());
}

}  // namespace

std::string redact_urls(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        auto mark = text.find("://", at);
        if (mark == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, mark + 3 - at));
        std::size_t start = mark + 3;
        std::size_t end = start;
        while (end < text.size() && ender_at(text, end) == 0) ++end;
        std::string_view rest = text.substr(start, end - start);
        // The query goes before the search for '@', so an '@' inside it is not taken for the end
        // of a user name: `host?m=x@y` leaves `host`.
        rest = rest.substr(0, rest.find_first_of("?#"));
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos)
            rest.remove_prefix(at_sign + 1);
        out.append(rest);
        // The ending character is not consumed; the next round copies it with the text after the
        // address.
        at = end;
    }
}

core::Error transport_failure(const Error& error) {
    if (error.holds(Error::Kind::oauth) || error.holds(Error::Kind::unauthorized) ||
        error.holds(Error::Kind::insufficient_scope))
        return Error::with_status(401, std::string(kSignInNeeded));
    return Error::with_status(502, communication_failed(error));
}

core::Error service_failure(const Error& error) {
    // Looks at the outermost kind alone, unlike the holds() calls above.
    if (error.kind == Error::Kind::reply) return Error::with_status(422, error.message);
    return transport_failure(error);
}

core::Error auth_failure(const Error& error) {
    return Error::with_status(
        401, redact_urls("MCP 서버에 로그인하지 못했습니다: " + error.described()));
}

}  // namespace mcp
