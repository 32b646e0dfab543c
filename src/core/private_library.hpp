// The program's private library folder: libraries loaded on first use rather
// than at start-up, so the window program never maps what only one feature
// needs until that feature runs.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace core {

// A file of the private library folder: ../lib/sorrel from the folder of the
// running executable, in the build tree as installed. Empty when the
// executable cannot be found.
inline std::filesystem::path private_library(std::string_view file) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return {};
    return self.parent_path() / "../lib/sorrel" / file;
}

// Loads `file` of the private library folder and answers its C function
// `entry`, or why it could not (for the log; a missing file is not_found). RTLD_LOCAL: the library's
// symbols, qpdf's or ONNX Runtime's and the copies of our own static
// libraries in it, stay its own. It is never unloaded: what it handed out
// may outlive any one caller.
inline Result<void*> load_private_entry(std::string_view file, const char* entry) {
    const std::filesystem::path library = private_library(file);
    struct stat status {};
    if (library.empty() || ::stat(library.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(Error::Kind::not_found, "missing: " + library.string());
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(std::string("does not load: ") + (why ? why : "?"));
    }
    void* function = ::dlsym(handle, entry);
    if (!function) return fail(library.string() + " has no " + entry);
    return function;
}

}  // namespace core
