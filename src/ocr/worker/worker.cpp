#include "ocr/worker/worker.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/private_library.hpp"
#include "ocr/worker/engine.hpp"
#include "ocr/worker/texts.hpp"

namespace ocr::worker {

namespace {

// Reads exactly `size` bytes from standard input, unbuffered: nothing past
// the frame may be consumed, since the watchdog reads the next byte.
bool read_exactly(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= std::size_t(got);
    }
    return true;
}

void write_reply(bool ok, std::string_view text) {
    const std::string bytes = reply(ok, text);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t put = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // nobody left to tell
        rest.remove_prefix(std::size_t(put));
    }
}

// Ends the process, status 0, as soon as standard input yields anything:
// a byte, its end or an error.
void watchdog() {
    std::uint8_t byte;
    ssize_t got;
    do {
        got = ::read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::_exit(0);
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

// Lowers both the soft and the hard data limit, so nothing the engine loads
// can raise it again.
bool limit_data(std::uint64_t ceiling) {
    rlimit now{};
    if (::getrlimit(RLIMIT_DATA, &now) != 0) return false;
    const rlim_t wanted = std::min<rlim_t>(rlim_t(ceiling), now.rlim_max);
    const rlimit lowered{wanted, wanted};
    return ::setrlimit(RLIMIT_DATA, &lowered) == 0;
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

    std::uint8_t header[4];
    if (!read_exactly(header, sizeof header)) return write_reply(false, kGenericText);
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    if (length > kMaxPictureBytes) return write_reply(false, kTooLargeText);
    std::vector<std::uint8_t> picture(length);
    if (!read_exactly(picture.data(), picture.size())) return write_reply(false, kGenericText);

    try {
        std::thread(watchdog).detach();
    } catch (...) {
        return;  // no watchdog, no reply: the host's own failure covers it
    }
#ifdef SORREL_TEST_SEAMS
    // Worker misbehaviour the host's tests need (after the watchdog has
    // started, so even a stalled worker ends with its host).
    if (fault == Fault::stall) ::pause();
    if (fault == Fault::exit3) ::_exit(3);
    if (fault == Fault::garbage) return (void)!::write(STDOUT_FILENO, "not a reply", 11);
#endif
    // Unbounded, a picture no check caught could take the machine's memory.
    if (!limit_data(data_ceiling)) return write_reply(false, kGenericText);
    auto result = recognize_with_engine(models, picture);
    if (result) {
        write_reply(true, *result);
    } else {
        write_reply(false, result.error().message);
    }
}

}  // namespace ocr::worker
