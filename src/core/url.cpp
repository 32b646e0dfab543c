/*
 * Parses an absolute URL into normalised parts, after the WHATWG rules, and writes them back; it
 * also reads and writes form-encoded text. parse_url walks the cleaned input with a state machine,
 * collecting text in one shared buffer and stepping the position back when the next state must
 * read the same character. Host text goes to parse_host, which settles on IPv6, opaque text, IPv4
 * or a domain. href joins the stored parts without encoding them again, so the parts of a Url must
 * already be encoded. The first fault ends the parse with an error.
 */
#include "core/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "core/encoding.hpp"

namespace core {
namespace {

// Lies outside the range of a byte, so the end of input travels in the same int as a character and
// fails the letter and digit tests without a check of its own.
constexpr int kEof = -1;

// Every fault of an address is the caller's input that cannot be used.
std::unexpected<Error> invalid(std::string message) {
    return fail(Error::Kind::invalid, std::move(message));
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex first: any other character falls through to the last line
// and gives a meaningless number.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// A scheme without an entry gives nothing, which equals no number, so parse_url keeps the port
// written for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

bool special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// The standard's percent-encode sets; bytes above 0x7E (every byte of a
// non-ASCII character's UTF-8 form) are in all of them.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so escapes already present pass through: "%20" stays "%20" and does
// not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return any(" \"<>`");
        case EncodeSet::query:
            return any(" \"#<>");
        case EncodeSet::special_query:
            return any(" \"#<>'");
        case EncodeSet::path:
            return any(" \"#<>?`{}");
        case EncodeSet::userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

// The byte is unsigned because its upper half indexes kHex: 0xE9 gives 'E' and '9', so "%E9",
// where a negative char would index before the table.
void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

std::string encoded(std::string_view s, EncodeSet set) {
    std::string out;
    for (char c : s) encode_into(out, static_cast<unsigned char>(c), set);
    return out;
}

bool forbidden_host_char(char c) {
    // The length is explicit because the list begins with a NUL byte, where a plain literal would
    // end and leave the list empty. It must change together with the list.
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
// Stricter than the test for opaque hosts, because a domain is checked after percent-decoding: a
// '%' still there is refused, as are all control characters.
bool forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// --- IPv4 -----------------------------------------------------------------

// A part of an IPv4 address; nullopt when it is not a number. Values are
// saturated: anything beyond 32 bits is refused later all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // The prefix chooses the radix: "0x1F" is 31, "017" is 15 and "17" is 17. A lone "0" is too
    // short for a prefix and is read as decimal.
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" is empty by now, and it counts as zero.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Once past 2^40 the value stands still. The largest step is 2^40 * 16 + 15, which fits 64
        // bits, and a value that stopped growing is still above 2^32, the highest limit ipv4_host
        // sets.
        value = value > (1ULL << 40) ? value : value * static_cast<std::uint64_t>(radix) + digit;
    }
    return value;
}

// Gives at least one part, which the callers' use of back() relies on: "" gives one empty part,
// "a." gives "a" and "". The parts view `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The last part alone, with one trailing dot ignored, decides whether a domain has to be an IPv4
// address. "a.1" does, and ipv4_host then refuses it for its "a".
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return ipv4_number(last).has_value();
}

Result<std::string> ipv4_host(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return invalid("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return invalid("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return invalid("invalid IPv4 address");
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return invalid("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// --- IPv6 -----------------------------------------------------------------

Result<std::string> ipv6_host(std::string_view in) {
    const auto fail = invalid("invalid IPv6 address");
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // The index of the first piece after "::", unset until one is met. `piece` is the next index
    // to fill; "::" advances it by one, since it stands for at least one zero piece.
    std::optional<int> compress;
    std::size_t p = 0;
    auto c = [&](std::size_t at) -> int {
        return at < in.size() ? static_cast<unsigned char>(in[at]) : kEof;
    };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece;
    }
    while (c(p) != kEof) {
        if (piece == 8) return fail;
        if (c(p) == ':') {
            // Only one "::" may appear: with two, the length of each run of zeros could not be
            // told.
            if (compress) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(c(p))) {
            value = value * 16 + hex_value(c(p));
            ++p;
            ++length;
        }
        // The digits just read as hexadecimal were really the first decimal number of an embedded
        // IPv4 address, so the position goes back to read them again. The address fills two
        // pieces, hence at most six before it.
        if (c(p) == '.') {
            if (length == 0) return fail;
            p -= length;
            if (piece > 6) return fail;
            int seen = 0;
            while (c(p) != kEof) {
                std::optional<unsigned> v4;
                if (seen > 0) {
                    if (c(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (!is_digit(c(p))) return fail;
                while (is_digit(c(p))) {
                    unsigned digit = static_cast<unsigned>(c(p) - '0');
                    // An unset v4 tells a first digit from a leading zero: "0" is accepted, "01"
                    // is refused.
                    if (!v4) {
                        v4 = digit;
                    } else if (*v4 == 0) {
                        return fail;
                    } else {
                        *v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return fail;
                    ++p;
                }
                // Two decimal numbers share one piece: 1 and then 2 give 0x0102. The piece is
                // complete after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail;
            break;
        } else if (c(p) == ':') {
            ++p;
            // A single ':' must be followed by another piece, so "1:" is refused.
            if (c(p) == kEof) return fail;
        } else if (c(p) != kEof) {
            return fail;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, leaving zeros between. For "1::2" the pieces
    // are 1, 0, 2 with compress 2 and piece 3: one swap exchanges pieces 2 and 7, which gives 1,
    // six zeros, 2.
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs, and starting from a
        // length of 1 leaves a single zero written out.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // The piece before has already written its own ':', so one more completes "::"; at the
            // start of the address both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string h;
        unsigned v = address[i];
        // The body runs at least once, so a zero outside the shortened run is written as "0".
        do {
            h.insert(h.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- Domains --------------------------------------------------------------

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

Result<std::string> domain_to_ascii(std::string_view domain) {
    const auto fail = invalid("invalid international domain name");
    if (!core::is_valid_utf8(domain)) return fail;
    std::string out;
    for (std::string_view label : split_dots(domain)) {
        bool ascii = true;
        for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        std::string lower_label = lowered(label);
        // A plain ASCII label is only lowered. One that starts with "xn--" is ASCII too but claims
        // to be encoded already, so it goes through idn2, which can refuse it.
        if (ascii && !lower_label.starts_with("xn--")) {
            out += lower_label;
        } else {
            std::string text(label);
            char* mapped = nullptr;
            int rc = idn2_to_ascii_8z(text.c_str(), &mapped, IDN2_NONTRANSITIONAL);
            // Takes ownership before the result is checked, so the text is freed on the failing
            // path as well.
            std::unique_ptr<char, FreeDeleter> owned(mapped);
            if (rc != IDN2_OK || !mapped) return fail;
            out += lowered(mapped);
        }
        out += '.';
    }
    // Each label, even an empty one, added a '.', so there is one to remove. A trailing dot
    // survives: "a." is built as "a.." and ends as "a.".
    out.pop_back();
    return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return invalid("invalid IPv6 address");
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    if (opaque) {
        // The host of a non-special scheme is neither decoded nor lowered and is not tried as
        // IPv4. It may be empty, since only the domain branch refuses that.
        for (char c : input)
            if (forbidden_host_char(c)) return invalid("invalid domain character");
        return encoded(input, EncodeSet::c0);
    }
    // Decoding comes first, then the mapping to ASCII, then the checks below, so they see the
    // final text: "a%2Fb" becomes "a/b" and is refused for its '/'.
    auto ascii = domain_to_ascii(core::percent_decode(input));
    if (!ascii) return ascii;
    if (ascii->empty()) return invalid("empty host");
    for (char c : *ascii)
        if (forbidden_domain_char(c)) return invalid("invalid domain character");
    // Tested on the mapped text, so digits that idn2 turned into ASCII count as well.
    if (ends_in_number(*ascii)) return ipv4_host(*ascii);
    return ascii;
}

// --- Paths ----------------------------------------------------------------

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) {
    return windows_drive_letter(s) && s[1] == ':';
}

bool single_dot(std::string_view s) {
    return s == "." || lowered(s) == "%2e";
}
// Escaped dots count as dots; otherwise "%2e%2e" would stay in the path as an ordinary segment.
bool double_dot(std::string_view s) {
    std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0]))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Strips spaces and control characters from both ends; 0x20 and all bytes below it count.
std::string_view trimmed_controls(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

}  // namespace

bool Url::special() const {
    return special_scheme(scheme);
}

std::string Url::pathname() const {
    if (opaque_path) return *opaque_path;
    // Each segment brings its own '/', so no segments give "" while a single empty one gives "/".
    std::string out;
    for (const std::string& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            // An empty password loses its colon: "u:@h" is written as "u@h".
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without a host, a path that starts with an empty segment would begin with "//" and be
        // read back as a host. The segments "" and "b" under scheme "a" give "a:/.//b", which
        // parses to the same path.
        out += "/.";
    }
    out += pathname();
    // Tests presence, not content, so an address that ends in a bare "?" keeps it.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view raw) {
    std::string input;
    // Tabs and line breaks are dropped wherever they stand, even inside the scheme or the host.
    // Positions below refer to the cleaned text.
    for (char c : trimmed_controls(raw))
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    const std::string relative = "relative URL without a base";
    Url url;
    State state = State::scheme_start;
    // Holds the text of the part being read. A state that uses it must empty it, or the text leaks
    // into the next part.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : kEof;
    };
    std::size_t p = 0;
    // Looks at the character after the current one without moving.
    auto remaining_starts = [&](char ch) { return p + 1 < n && input[p + 1] == ch; };
    // What ends the authority, the host and the port.
    auto authority_end = [&](int c) {
        // A backslash counts as a slash only in special schemes, so the answer depends on
        // url.scheme, which must be set before this is used.
        return c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
    };
    // The buffer as the host, then `next`.
    auto take_host = [&](State next) -> Result<void> {
        // Special schemes have domains or IP addresses; the host of any other scheme is opaque
        // text.
        auto host = parse_host(buffer, !url.special());
        if (!host) return std::unexpected(host.error());
        url.host = std::move(*host);
        buffer.clear();
        state = next;
        return {};
    };
    // A slash moves on to `next`; anything else is the path's first
    // character, read again in the path state.
    auto slash_then = [&](bool slash, State next) {
        if (slash) {
            state = next;
        } else {
            state = State::path;
            // Cancels the loop's ++p, so the next round reads the same character. Each --p below
            // works this way.
            --p;
        }
    };
    // '?' starts the query and '#' the fragment; false for anything else.
    auto query_or_fragment = [&](int c) {
        if (c == '?') {
            // Set to empty, not left absent, so that a '?' with nothing after it is still
            // recorded.
            url.query = "";
            state = State::query;
        } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
        } else {
            return false;
        }
        return true;
    };

    for (;; ++p) {
        int c = at(p);
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    // Input that does not begin with a scheme could only be resolved against a
                    // base address, and none is taken here; empty input ends here too.
                    return invalid(relative);
                }
                break;
            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts('/')) {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        // No slash follows the colon, as in "mailto:x", so the rest is one text
                        // that is not split into segments.
                        url.opaque_path = "";
                        state = State::opaque_path;
                    }
                } else {
                    return invalid(relative);
                }
                break;
            case State::special_authority_slashes:
                if (c == '/' && remaining_starts('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;
            case State::path_or_authority:
                slash_then(c == '/', State::authority);
                break;
            case State::authority:
                if (c == '@') {
                    // The '@' met before was part of the user information after all, so it is put
                    // back in escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first ':' separates name from password; later ones belong to
                        // the password and are encoded as "%3A".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password : url.username,
                                    static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (authority_end(c)) {
                    if (at_sign_seen && buffer.empty()) return invalid("empty host");
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::host:
                // Inside brackets a ':' belongs to an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return invalid("empty host");
                    if (auto taken = take_host(State::port); !taken)
                        return std::unexpected(taken.error());
                } else if (authority_end(c)) {
                    --p;
                    if (url.special() && buffer.empty()) return invalid("empty host");
                    if (auto taken = take_host(State::path_start); !taken)
                        return std::unexpected(taken.error());
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (authority_end(c)) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so a long run of digits cannot overflow
                            // `port`.
                            if (port > 65535) return invalid("invalid port number");
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return invalid("invalid port number");
                }
                break;
            case State::file:
                url.host = "";
                slash_then(c == '/' || c == '\\', State::file_slash);
                break;
            case State::file_slash:
                slash_then(c == '/' || c == '\\', State::file_host);
                break;
            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        // The buffer is kept: it becomes the first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::unexpected(host.error());
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::path_start:
                if (url.special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (!query_or_fragment(c) && c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;
            case State::path: {
                bool slash = c == '/' || (url.special() && c == '\\');
                if (c == kEof || slash || c == '?' || c == '#') {
                    if (double_dot(buffer)) {
                        shorten(url);
                        // A dot segment that ends the path leaves an empty segment for the
                        // trailing slash: "/a/b/.." gives "/a/" and "/a/." gives "/a/". With a
                        // slash after it, the next segment follows directly, so "/a/b/../c" gives
                        // "/a/c".
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        if (url.scheme == "file" && url.path.empty() &&
                            windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    query_or_fragment(c);
                } else {
                    encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;
            }
            case State::opaque_path:
                if (!query_or_fragment(c) && c != kEof) {
                    // Only control characters and bytes above 0x7E are escaped here, so an inner
                    // space stays as it is.
                    encode_into(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0);
                }
                break;
            case State::query:
                // The query is collected raw and encoded when it ends; special schemes also escape
                // the apostrophe.
                if (c == kEof || c == '#') {
                    *url.query += encoded(
                        buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    query_or_fragment(c);
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::fragment:
                if (c != kEof)
                    encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
                break;
        }
        // The end of input goes through the states like a character. A state that stepped back at
        // the end has p below n, so the loop runs again and the next state sees the end too;
        // parsing stops once a state leaves p there.
        if (c == kEof && p >= n) break;
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        // '+' becomes a space before the escapes are decoded; the other way round, a plus sign
        // sent as "%2B" would turn into a space as well.
        std::string plus(s);
        for (char& c : plus)
            if (c == '+') c = ' ';
        return core::utf8_lossy(core::percent_decode(plus));
    };
    std::size_t start = 0;
    // A trailing '&' leaves start equal to the size, which is still a valid position for substr
    // and gives an empty piece.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Empty pieces are skipped, so "a=1&&b" gives ("a", "1") and ("b", ""). Only the first '='
        // splits: "a=b=c" has the value "b=c".
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(decode(name), decode(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// The counterpart of form_pairs for a single name or value, not for a whole query, since '&' and
// '=' are escaped too: "a b&c" gives "a+b%26c". Bytes of non-ASCII characters are escaped one by
// one.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace core
