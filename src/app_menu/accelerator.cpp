/*
 * Turns accelerator text such as "Ctrl+Shift+S" into modifier flags and a GDK key value.
 * parse_accelerator splits the text at plus signs, reads every token but the last as a modifier
 * and gives the last to key_of. Both compare upper-cased tokens, so ASCII case does not matter.
 * One unrecognised token makes the whole text yield nothing, never a partial result.
 */
#include "app_menu/accelerator.hpp"

#include <gdk/gdkkeysyms.h>

#include <string>
#include <utility>
#include <vector>

namespace app_menu {
namespace {

// Changes ASCII letters only, independent of the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Tries single characters, then function keys, the name table and number-pad digits. Spaces are
// not trimmed, so "S " matches nothing.
std::optional<std::uint32_t> key_of(std::string_view token) {
    std::string key = upper(token);
    if (key.empty()) return std::nullopt;
    // Letters and digits, alone or by their key-code names (KeyA, Digit1).
    std::string_view bare = key;
    // Only the view is shortened; key keeps the full name for the later lookups. The exact lengths
    // keep longer names from being cut.
    if (bare.size() == 4 && bare.starts_with("KEY")) bare.remove_prefix(3);
    if (bare.size() == 6 && bare.starts_with("DIGIT")) bare.remove_prefix(5);
    // Letters give the lower-case key value even though the token was upper-cased: "S" is 18 after
    // "A", so it gives GDK_KEY_s. Shift is reported only through its own flag.
    if (bare.size() == 1 && bare[0] >= 'A' && bare[0] <= 'Z')
        return GDK_KEY_a + static_cast<std::uint32_t>(bare[0] - 'A');
    if (bare.size() == 1 && bare[0] >= '0' && bare[0] <= '9')
        return GDK_KEY_0 + static_cast<std::uint32_t>(bare[0] - '0');
    // The length limits leave one or two digits, so stoi can neither fail nor overflow. A lone "F"
    // was already taken as a letter.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
        key.find_first_not_of("0123456789", 1) == std::string::npos) {
        int n = std::stoi(key.substr(1));
        // "F12" gives GDK_KEY_F1 + 11, which is GDK_KEY_F12; "F0" and "F25" are refused.
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<std::uint32_t>(n - 1);
        return std::nullopt;
    }
    // Names must be entered in upper case, because they are compared with the upper-cased token.
    // The table is built on the first call that gets this far, and its views point at string
    // literals, so they stay valid.
    static const std::vector<std::pair<std::string_view, std::uint32_t>> kNamed = {
        {"`", GDK_KEY_grave},
        {"BACKQUOTE", GDK_KEY_grave},
        {"\\", GDK_KEY_backslash},
        {"BACKSLASH", GDK_KEY_backslash},
        {"[", GDK_KEY_bracketleft},
        {"BRACKETLEFT", GDK_KEY_bracketleft},
        {"]", GDK_KEY_bracketright},
        {"BRACKETRIGHT", GDK_KEY_bracketright},
        {",", GDK_KEY_comma},
        {"COMMA", GDK_KEY_comma},
        {"=", GDK_KEY_equal},
        {"EQUAL", GDK_KEY_equal},
        {"-", GDK_KEY_minus},
        {"MINUS", GDK_KEY_minus},
        {".", GDK_KEY_period},
        {"PERIOD", GDK_KEY_period},
        {"'", GDK_KEY_apostrophe},
        {"QUOTE", GDK_KEY_apostrophe},
        {";", GDK_KEY_semicolon},
        {"SEMICOLON", GDK_KEY_semicolon},
        {"/", GDK_KEY_slash},
        {"SLASH", GDK_KEY_slash},
        {"BACKSPACE", GDK_KEY_BackSpace},
        {"CAPSLOCK", GDK_KEY_Caps_Lock},
        {"ENTER", GDK_KEY_Return},
        {"SPACE", GDK_KEY_space},
        {"TAB", GDK_KEY_Tab},
        {"DELETE", GDK_KEY_Delete},
        {"END", GDK_KEY_End},
        {"HOME", GDK_KEY_Home},
        {"INSERT", GDK_KEY_Insert},
        {"PAGEDOWN", GDK_KEY_Page_Down},
        {"PAGEUP", GDK_KEY_Page_Up},
        {"PRINTSCREEN", GDK_KEY_Print},
        {"SCROLLLOCK", GDK_KEY_Scroll_Lock},
        {"ARROWDOWN", GDK_KEY_Down},
        {"DOWN", GDK_KEY_Down},
        {"ARROWLEFT", GDK_KEY_Left},
        {"LEFT", GDK_KEY_Left},
        {"ARROWRIGHT", GDK_KEY_Right},
        {"RIGHT", GDK_KEY_Right},
        {"ARROWUP", GDK_KEY_Up},
        {"UP", GDK_KEY_Up},
        {"NUMLOCK", GDK_KEY_Num_Lock},
        {"ESCAPE", GDK_KEY_Escape},
        {"ESC", GDK_KEY_Escape},
        {"NUMPADADD", GDK_KEY_KP_Add},
        {"NUMADD", GDK_KEY_KP_Add},
        {"NUMPADPLUS", GDK_KEY_KP_Add},
        {"NUMPLUS", GDK_KEY_KP_Add},
        {"NUMPADDECIMAL", GDK_KEY_KP_Decimal},
        {"NUMDECIMAL", GDK_KEY_KP_Decimal},
        {"NUMPADDIVIDE", GDK_KEY_KP_Divide},
        {"NUMDIVIDE", GDK_KEY_KP_Divide},
        {"NUMPADENTER", GDK_KEY_KP_Enter},
        {"NUMENTER", GDK_KEY_KP_Enter},
        {"NUMPADEQUAL", GDK_KEY_KP_Equal},
        {"NUMEQUAL", GDK_KEY_KP_Equal},
        {"NUMPADMULTIPLY", GDK_KEY_KP_Multiply},
        {"NUMMULTIPLY", GDK_KEY_KP_Multiply},
        {"NUMPADSUBTRACT", GDK_KEY_KP_Subtract},
        {"NUMSUBTRACT", GDK_KEY_KP_Subtract},
    };
    for (const auto& [name, keyval] : kNamed)
        if (key == name) return keyval;
    // Number-pad digits: Numpad0 … Numpad9, Num0 … Num9.
    for (std::string_view prefix : {"NUMPAD", "NUM"}) {
        // The exact length keeps the prefixes apart: "NUMPAD5" has seven characters and fits only
        // "NUMPAD", "NUM5" has four and fits only "NUM". Both give GDK_KEY_KP_5, a different key
        // from the plain digit 5.
        if (key.size() == prefix.size() + 1 && key.starts_with(prefix) && key.back() >= '0' &&
            key.back() <= '9')
            return GDK_KEY_KP_0 + static_cast<std::uint32_t>(key.back() - '0');
    }
    return std::nullopt;
}

}  // namespace

// The key has to come last: "S+Ctrl" fails because "S" is no modifier, and "Ctrl+Shift" fails
// because "Shift" is no key.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        // A count of npos takes the rest of the text. Even empty text yields one empty token, so
        // tokens.back() below is valid; "Ctrl+" ends in an empty token, which key_of refuses.
        tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Accelerator out;
    // Writing i + 1 on the left avoids subtracting from an unsigned size. A single token skips the
    // loop, and a repeated modifier merely sets its flag again.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        std::string mod = upper(tokens[i]);
        if (mod == "SHIFT") {
            out.shift = true;
        } else if (mod == "ALT" || mod == "OPTION") {
            out.alt = true;
        } else if (mod == "CONTROL" || mod == "CTRL" || mod == "COMMAND" || mod == "CMD" ||
                   mod == "SUPER" || mod == "COMMANDORCONTROL" || mod == "COMMANDORCTRL" ||
                   mod == "CMDORCTRL" || mod == "CMDORCONTROL") {
            // The Command and Super spellings share the Control flag, so "Cmd+S" and "Ctrl+S" give
            // the same accelerator.
            out.control = true;
        } else {
            return std::nullopt;
        }
    }
    auto key = key_of(tokens.back());
    if (!key) return std::nullopt;
    out.keyval = *key;
    return out;
}

}  // namespace app_menu
