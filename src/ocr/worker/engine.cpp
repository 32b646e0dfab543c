// The engine library's entry (see engine.hpp).
#include "ocr/worker/engine.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "ocr/worker/recognize.hpp"
#include "ocr/worker/texts.hpp"

namespace {

int answer(int ok, std::string_view text, char** out, std::size_t* length) {
    *out = static_cast<char*>(std::malloc(text.size() + 1));
    *length = *out ? text.size() : 0;
    if (*out) {
        std::memcpy(*out, text.data(), text.size());
        (*out)[text.size()] = '\0';
    }
    return ok;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sorrel_ocr_recognize(
    const char* models, const std::uint8_t* picture, std::size_t size, char** text,
    std::size_t* length) {
    static_assert(std::is_same_v<decltype(&sorrel_ocr_recognize), ocr::worker::EngineEntry>);
    // Nothing thrown may cross into the worker: a picture the image libraries
    // choke on is a picture that could not be read.
    try {
        auto result = ocr::worker::recognize_picture(models, {picture, size});
        if (result) return answer(1, *result, text, length);
        return answer(0, result.error().message, text, length);
    } catch (const std::exception&) {
        return answer(0, ocr::worker::kGenericText, text, length);
    } catch (...) {
        return answer(0, ocr::worker::kGenericText, text, length);
    }
}
