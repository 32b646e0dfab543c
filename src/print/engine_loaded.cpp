// The engine loaded from the private library folder on first use (see
// engine.hpp).
#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "core/log.hpp"
#include "core/private_library.hpp"
#include "print/engine.hpp"

namespace print::engine {
namespace {

constexpr std::string_view kLog = "print";

void forward_log(int level, const char* target, std::size_t target_size, const char* message,
                 std::size_t message_size) {
    core::log::write(static_cast<core::log::Level>(level), {target, target_size},
                     {message, message_size});
}

const SorrelPdfEngine* load() {
    const std::filesystem::path library = core::private_library(kFile);
    struct stat status {};
    if (library.empty() || ::stat(library.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        core::log::warn(kLog, "the PDF engine is missing: " + library.string());
        return nullptr;
    }
    // RTLD_LOCAL: the engine's symbols (qpdf's, poppler's and the copies of
    // our own static libraries in it) stay its own. It is never unloaded:
    // documents it opened may outlive any one caller.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        core::log::warn(kLog, std::string("the PDF engine does not load: ") + (why ? why : "?"));
        return nullptr;
    }
    auto entry = reinterpret_cast<SorrelPdfEntry>(::dlsym(handle, kEntry));
    if (!entry) {
        core::log::warn(kLog, "the PDF engine has no entry");
        return nullptr;
    }
    return entry(forward_log);
}

}  // namespace

const SorrelPdfEngine* get() {
    // Loaded once for the life of the process, by whichever thread asks
    // first; a library that failed to load is not tried again.
    static std::once_flag once;
    static const SorrelPdfEngine* table = nullptr;
    std::call_once(once, [] { table = load(); });
    return table;
}

}  // namespace print::engine
