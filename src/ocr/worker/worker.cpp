#include "ocr/worker/worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/private_library.hpp"
#include "core/worker_process.hpp"
#include "ocr/worker/engine.hpp"
#include "ocr/worker/texts.hpp"

namespace ocr::worker {

namespace {

void write_reply(bool ok, std::string_view text) {
    const std::string bytes = reply(ok, text);
    // Nobody left to tell when it fails.
    core::write_stdout({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Reads the picture with the engine library, loaded now: only a worker with
// a picture in hand maps the image libraries. A missing or broken engine is
// a picture that could not be read. The engine answers the sentence to show
// as text; here it becomes the error's message.
core::Result<std::string> recognize_with_engine(const std::filesystem::path& models,
                                                std::span<const std::uint8_t> picture) {
    // It stays loaded: the process ends once the reply is written.
    auto loaded = core::load_private_entry(kEngineFile, kEngineEntry);
    if (!loaded) return core::fail(std::string(kGenericText));
    auto entry = reinterpret_cast<EngineEntry>(*loaded);
    char* text = nullptr;
    std::size_t length = 0;
    const int ok = entry(models.c_str(), picture.data(), picture.size(), &text, &length);
    if (!text) return core::fail(std::string(kGenericText));
    std::string out(text, length);
    std::free(text);
    if (!ok) return core::fail(std::move(out));
    return out;
}

}  // namespace

std::string reply(bool ok, std::string_view text) {
    core::Json object = core::Json::object();
    object[ok ? "Ok" : "Err"] = std::string(text);
    return core::dump_json(object);
}

Fault fault_named(std::string_view name) {
    if (name == "stall") return Fault::stall;
    if (name == "exit3") return Fault::exit3;
    if (name == "garbage") return Fault::garbage;
    return Fault::none;
}

void serve(int argc, char** argv, [[maybe_unused]] Fault fault, std::uint64_t data_ceiling) {
    // A host that has gone makes the reply's write fail instead of ending us.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) return write_reply(false, kGenericText);
    const std::filesystem::path models = argv[2];

    auto picture = core::read_frame(kMaxPictureBytes);
    if (!picture)
        return write_reply(
            false, picture.error() == core::FrameFailure::too_large ? kTooLargeText : kGenericText);
    // No watchdog, no reply: the host's own failure covers it.
    if (!core::start_watchdog()) return;
#ifdef SORREL_TEST_SEAMS
    // Worker misbehaviour the host's tests need (after the watchdog has
    // started, so even a stalled worker ends with its host).
    if (fault == Fault::stall) ::pause();
    if (fault == Fault::exit3) ::_exit(3);
    if (fault == Fault::garbage) return (void)!::write(STDOUT_FILENO, "not a reply", 11);
#endif
    // Unbounded, a picture no check caught could take the machine's memory.
    if (!core::limit_data(data_ceiling)) return write_reply(false, kGenericText);
    auto result = recognize_with_engine(models, *picture);
    if (result) {
        write_reply(true, *result);
    } else {
        write_reply(false, result.error().message);
    }
}

}  // namespace ocr::worker
