// The engine loaded from the private library folder on first use (see
// engine.hpp).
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
    auto entry = core::load_private_entry(kFile, kEntry);
    if (!entry) {
        core::log::warn(kLog, "the PDF engine " + entry.error().message);
        return nullptr;
    }
    return reinterpret_cast<SorrelPdfEntry>(*entry)(forward_log);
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
