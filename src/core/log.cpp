#include "core/log.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

namespace core::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where a token of the line ends: at white space, or at a quote or bracket
// that closes what the token sits in.
bool ends_token(char c) {
    return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == ']';
}

bool equal_fold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Keys whose values are credentials wherever they appear: form fields, JSON
// members, headers.
constexpr std::array<std::string_view, 16> kSecretKeys = {
    "token",      "access_token",  "refresh_token", "id_token",
    "code",       "code_verifier", "client_secret", "password",
    "secret",     "authorization", "signature",     "x-amz-signature",
    "sentry_key", "api_key",       "apikey",        "x-api-key",
};

bool is_secret_key(std::string_view key) {
    for (auto k : kSecretKeys)
        if (equal_fold(key, k)) return true;
    return false;
}

bool is_key_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

constexpr std::string_view kMask = "…";
}  // namespace

std::string scrub(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        // An address: keep scheme, authority and path; mask query and fragment.
        if (in.compare(i, 3, "://") == 0) {
            std::size_t end = i + 3;
            while (end < in.size() && !ends_token(in[end])) ++end;
            std::string_view address = in.substr(i, end - i);
            std::size_t cut = address.find_first_of("?#");
            out.append(address.substr(0, cut));
            if (cut != std::string_view::npos) {
                out += address[cut];
                out.append(kMask);
            }
            i = end;
            continue;
        }
        // "Bearer <token>" (any case), as in an Authorization header.
        if ((i == 0 || !is_key_char(in[i - 1])) && equal_fold(in.substr(i, 7), "bearer ")) {
            out.append(in.substr(i, 7));
            std::size_t end = i + 7;
            while (end < in.size() && is_space(in[end])) ++end;
            std::size_t value = end;
            while (end < in.size() && !ends_token(in[end]) && in[end] != ',') ++end;
            if (end > value) out.append(kMask);
            i = end;
            continue;
        }
        // A credential-like key followed by '=', ':' or '":'; its value goes.
        if (is_key_char(in[i]) && (i == 0 || !is_key_char(in[i - 1]))) {
            std::size_t key_end = i;
            while (key_end < in.size() && is_key_char(in[key_end])) ++key_end;
            std::string_view key = in.substr(i, key_end - i);
            std::size_t p = key_end;
            if (p < in.size() && in[p] == '"') ++p;
            if (is_secret_key(key) && p < in.size() && (in[p] == '=' || in[p] == ':')) {
                ++p;
                while (p < in.size() && is_space(in[p])) ++p;
                out.append(in.substr(i, p - i));
                if (p < in.size() && in[p] == '"') {
                    std::size_t close = p + 1;
                    while (close < in.size() && in[close] != '"')
                        close += in[close] == '\\' ? 2 : 1;
                    out += '"';
                    out.append(kMask);
                    if (close < in.size()) out += '"';
                    i = std::min(close + 1, in.size());
                } else {
                    // "Authorization: Bearer <token>": the scheme word stays.
                    for (std::string_view scheme : {"bearer ", "basic "})
                        if (equal_fold(in.substr(p, scheme.size()), scheme)) {
                            out.append(in.substr(p, scheme.size()));
                            p += scheme.size();
                        }
                    std::size_t end = p;
                    while (end < in.size() && !ends_token(in[end]) && in[end] != '&' &&
                           in[end] != ',' && in[end] != ';')
                        ++end;
                    if (end > p) out.append(kMask);
                    i = end;
                }
                continue;
            }
            out.append(key);
            i = key_end;
            continue;
        }
        out += in[i++];
    }
    return out;
}

void set_sink(Sink sink) {
    std::shared_ptr<const Sink> next;
    if (sink) next = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // The sink runs outside the lock so that a slow sink never blocks set_sink.
    if (sink) (*sink)(level, target, scrub(message));
}

const char* level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "?";
}

void use_glib_sink() {
    // Standard output belongs to the programs' own protocols (the driver
    // answers there): every level goes to standard error.
    g_log_writer_default_set_use_stderr(TRUE);
    set_sink([](Level level, std::string_view target, std::string_view message) {
        // G_LOG_LEVEL_ERROR would abort the process, so errors go out as
        // critical messages with the journal's error priority.
        GLogLevelFlags flags = G_LOG_LEVEL_DEBUG;
        const char* priority = "7";
        switch (level) {
            case Level::error:
                flags = G_LOG_LEVEL_CRITICAL, priority = "3";
                break;
            case Level::warn:
                flags = G_LOG_LEVEL_WARNING, priority = "4";
                break;
            case Level::info:
                flags = G_LOG_LEVEL_INFO, priority = "6";
                break;
            case Level::debug:
            case Level::trace:
                break;
        }
        std::string domain(target);
        std::string text(message);
        // Fields, not a format: a message is never read as a format string.
        const char* program = g_get_prgname();
        const GLogField fields[] = {
            {"GLIB_DOMAIN", domain.c_str(), -1},
            {"PRIORITY", priority, -1},
            {"MESSAGE", text.c_str(), -1},
            {"SYSLOG_IDENTIFIER", program ? program : "sorrel", -1},
        };
        g_log_structured_array(flags, fields, G_N_ELEMENTS(fields));
    });
}

}  // namespace core::log
