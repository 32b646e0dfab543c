// The page commands of local files and document I/O: the grant queries
// (answered at once), the document reads and writes, and the pickers (tasks).
#pragma once

#include "file_io/grants.hpp"
#include "file_io/held.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/dialogs.hpp"

namespace file_io {

// The process-wide states the commands share; owned by the application and
// outliving every command task.
struct CommandStates {
    GrantedPaths& grants;
    FileSelections& selections;
    HeldDocuments& held;  // the opened-files list
    platform::Dialogs& dialogs;
};

void register_commands(ipc::Registry& registry, CommandStates states);

}  // namespace file_io

namespace ipc {

// A save format as the page sends it: [label, extension].
template <>
struct Decoder<platform::SaveFormat> {
    static std::expected<platform::SaveFormat, std::string> decode(DecodeInput in);
};

}  // namespace ipc
