// The accelerator syntax of menu descriptions: modifiers and one key joined by
// "+", as in "CmdOrCtrl+Shift+S", "Alt+F4" or "F11". Modifier names and keys
// are matched without regard to case. "Cmd", "Command", "Super" and
// "CmdOrCtrl" mean Control here: the page's shortcuts are written for a
// keyboard whose command key is Control on this system. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app_menu {

struct Accelerator {
    std::uint32_t keyval = 0;  // a GDK key value, lower case for letters
    bool control = false;
    bool shift = false;
    bool alt = false;

    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// nullopt for text the syntax does not cover; such an item gets no accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace app_menu
