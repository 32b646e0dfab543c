// The file policy shared with the page: which documents may be opened, which
// files attached, size and name limits and the reserved device names. The
// policy text is part of the program; it is parsed once, on first use, by
// whichever thread touches it first (others wait), and is read-only after
// that, so any thread may read it without locking. A text that fails to parse
// aborts the program: going on with a partial policy would loosen the checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/path_parts.hpp"

namespace file_io {

// The embedded policy document, exactly as the page carries it.
extern const std::string_view kFilePolicyText;

struct FilePolicy {
    std::vector<std::string_view> document_extensions;  // document order
    // extension -> kind, in ascending byte order of the extension
    std::vector<std::pair<std::string_view, std::string_view>> attachment_kinds;
    std::uint64_t cloud_name_limit = 0;
    std::uint64_t cloud_file_bytes = 0;
    std::uint64_t attachment_file_bytes = 0;
    std::vector<std::string_view> windows_device_names;  // document order
};

// A value built on first access and never changed afterwards.
template <class T>
class Lazy {
  public:
    using Build = const T& (*)();
    constexpr explicit Lazy(Build build) : build_(build) {}
    const T& get() const { return build_(); }
    const T& operator*() const { return build_(); }
    const T* operator->() const { return &build_(); }
    operator const T&() const { return build_(); }

  private:
    Build build_;
};

using ExtensionList = std::vector<std::string_view>;

// The parsed policy. Its strings view the embedded text's parse, which lives
// as long as the process.
extern const Lazy<FilePolicy> FILE_POLICY;
// What may be opened as a document: the document extensions, then "txt".
extern const Lazy<ExtensionList> OPEN_EXTENSIONS;
// What may be attached: the attachment kinds' extensions, ascending.
extern const Lazy<ExtensionList> ATTACHMENT_EXTENSIONS;

// Whether the path's extension is one of the list's (core/path_parts.hpp).
using core::has_extension;
inline bool has_extension(const std::filesystem::path& path, const Lazy<ExtensionList>& list) {
    return has_extension(path, std::span<const std::string_view>(list.get()));
}

// Whether a file or folder name would be a reserved device name on Windows:
// the part before the first '.', less trailing spaces (U+0020 only), equals
// one of the policy's names ignoring ASCII case. "CON .hwp" and "com².hwp"
// are reserved; " CON" and "COM10" are not.
bool windows_device_name(std::string_view name);

}  // namespace file_io
