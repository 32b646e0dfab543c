// Bytes held for a path, which the document read falls back to when the file
// itself is gone. The list that holds them sits above this module, so the
// application hands it in through the commands' states.
//
// Threads: any; implementations lock their own state.
#pragma once

#include <filesystem>
#include <optional>

#include "core/encoding.hpp"

namespace file_io {

class HeldDocuments {
  public:
    // Removes and answers the bytes held for `path` (paths compare as the
    // granted paths do), or nothing when none are held. Never fails.
    virtual std::optional<core::Bytes> take_held(const std::filesystem::path& path) = 0;
    // Holds `bytes` for `path`, replacing what was held for it. A read that
    // took held bytes and then failed gives them back through this, so the
    // only copy of a document is never lost to a failed read.
    virtual void hold(const std::filesystem::path& path, core::Bytes bytes) = 0;

  protected:
    ~HeldDocuments() = default;
};

}  // namespace file_io
