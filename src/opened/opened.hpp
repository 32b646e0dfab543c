// Documents the operating system asked the program to open. This holds the
// part the document read needs today: bytes held for a path, which the read
// falls back to when the file itself is gone. The pending list of opened
// paths, its URL rules and "opened-files" join this class with the module
// that hands such documents to the page.
//
// Threads: any; the held map has its own mutex.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/encoding.hpp"

namespace opened {

class OpenedFiles {
public:
    // Removes and answers the bytes held for `path` (paths compare as the
    // granted paths do), or nothing when none are held. Never fails.
    std::optional<core::Bytes> take_held(const std::filesystem::path& path);

    // Holds `bytes` for `path`, replacing what was held for it. A read that
    // took held bytes and then failed gives them back through this, so the
    // only copy of a document is never lost to a failed read.
    void hold(const std::filesystem::path& path, core::Bytes bytes);

private:
    std::mutex held_mutex_;
    std::unordered_map<std::string, core::Bytes> held_;
};

}  // namespace opened
