/*
 * Turns document names into file names that can be written to disk. The text is walked one UTF-8
 * character at a time, so replacing and cutting never split a character. safe_name makes a single
 * name acceptable without looking at the disk; unique then finds a free variant of a name in a
 * folder and records it. Calls for the same folder must share one taken set, or names differing
 * only in case can be given out twice.
 */
#include "cloud_queue/names.hpp"

#include <glib.h>

#include <algorithm>
#include <system_error>

#include "core/text_case.hpp"
#include "file_io/policy.hpp"

namespace cloud_queue {

namespace {

constexpr std::string_view kReplaced = "/\\:*?\"<>|";

bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The character at `at` and its length in bytes (-1 or -2 when invalid).
gunichar char_at(std::string_view text, std::size_t at, std::size_t& length) {
    const char* p = text.data() + at;
    const char* next = g_utf8_find_next_char(p, text.data() + text.size());
    // GLib answers null when no further character starts before the end, so the last character
    // takes all remaining bytes. The length is at least 1 for a position inside the text, which
    // keeps the loops moving.
    length = next ? static_cast<std::size_t>(next - p) : text.size() - at;
    return g_utf8_get_char_validated(p, static_cast<gssize>(length));
}

// The table is searched only below 0x80 because the cast keeps just the low byte: U+012A would
// turn into 0x2A, which is "*", and be replaced by mistake.
bool replaced(gunichar c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) ||
           (c < 0x80 && kReplaced.find(static_cast<char>(c)) != std::string_view::npos);
}

// The stem with every unsafe character replaced by "_".
std::string clean_stem(std::string_view stem) {
    std::string out;
    out.reserve(stem.size());
    for (std::size_t at = 0; at < stem.size();) {
        std::size_t length = 0;
        gunichar c = char_at(stem, at, length);
        // Bytes that are not valid UTF-8 are copied as they stand.
        if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && replaced(c))
            out += '_';
        else
            out.append(stem.substr(at, length));
        at += length;
    }
    return out;
}

// At most `limit` bytes, cut before the first character that would not fit.
std::string cut_to(std::string text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t length = 0;
        char_at(text, end, length);
        // With a limit of 180, 60 Hangul syllables of 3 bytes fit exactly. After one ASCII letter
        // only 59 do: they end at 178, and the next would reach 181.
        if (end + length > limit) break;
        end += length;
    }
    text.resize(end);
    return text;
}

// Empty text counts as blank too.
bool blank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        gunichar c = char_at(text, at, length);
        if (!g_unichar_isspace(c)) return false;
        at += length;
    }
    return true;
}

// Splits at the last "." unless it is the first character.
std::pair<std::string_view, std::string_view> split_last_dot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string safe_name(std::string_view name) {
    std::string_view stem = name;
    std::string_view extension;
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        std::string_view after = name.substr(dot + 1);
        // Text after the dot that fails this test stays in the stem: "v1.2 final" has a blank
        // there, so the whole name is cleaned as a stem. ".hwp" is also all stem and ends up as
        // "_.hwp".
        if (!after.empty() && after.size() <= 10 && std::ranges::all_of(after, ascii_alnum)) {
            stem = name.substr(0, dot);
            extension = after;
        }
    }
    // Trailing dots and blanks are trimmed after the cut, since the cut itself can leave one at
    // the end.
    std::string out = cut_to(clean_stem(stem), kSafeStemBytes);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    // A stem of dots alone is empty by now. It must be filled before front() is called below,
    // which needs at least one character.
    if (blank(out)) out = kUntitledStem;
    if (file_io::windows_device_name(out) || out.front() == '.') out.insert(0, "_");
    if (!extension.empty()) out += "." + std::string(extension);
    return out;
}

std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name,
                             std::set<std::string>& taken) {
    // The extension keeps its dot here, so the number lands before it: "a.hwp" gives "a (2).hwp".
    auto [stem, extension] = split_last_dot(name);
    std::string candidate(name);
    for (int counter = 2;; ++counter) {
        std::error_code ec;
        // A link counts as taken even when it leads nowhere: writing through
        // it would land somewhere else.
        bool exists = std::filesystem::symlink_status(folder / candidate, ec).type() !=
                      std::filesystem::file_type::not_found;
        // An entry whose status cannot be read counts as free; otherwise a folder that fails every
        // lookup would keep this loop counting without end.
        if (ec) exists = false;
        // The disk is asked for the exact spelling, while taken compares lowercase forms, so
        // "A.hwp" and "a.hwp" from one export never meet on a file system that ignores case.
        if (!taken.contains(core::utf8_lower(candidate)) && !exists) break;
        candidate =
            std::string(stem) + " (" + std::to_string(counter) + ")" + std::string(extension);
    }
    // Recorded at once, so the next call avoids this name even before the file is written.
    taken.insert(core::utf8_lower(candidate));
    return folder / candidate;
}

bool document_name(std::string_view name) {
    // Unlike in the functions above, a leading dot counts, so ".hwp" has the extension "hwp".
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = name.substr(dot + 1);
    const auto& known = file_io::FILE_POLICY->document_extensions;
    return std::ranges::any_of(known, [extension](std::string_view e) {
        // The sizes must match first: comparing only the 3 bytes of "hwp" would also accept
        // "hwpx".
        return e.size() == extension.size() &&
               g_ascii_strncasecmp(e.data(), extension.data(), e.size()) == 0;
    });
}

}  // namespace cloud_queue
