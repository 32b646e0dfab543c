// The page bridge (bridge.js), built into the program.
#pragma once

namespace shell {
extern const char* const kBridgeScript;
}
