#include "media/heif_decoder.hpp"

#include <signal.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/stop.hpp"
#include "core/worker_process.hpp"
#include "media/heif.hpp"

namespace media {
namespace {

constexpr std::string_view kFlag = "--heif-decoder";

// The turn of the one decoder that may run. Each may hold up to
// kHeifDataCeiling, and the pictures come from anywhere (a photo pick, the
// clipboard, several commands at once): side by side they would add up to
// many times that.
core::StopMutex& decoder_turn() {
    static core::StopMutex turn;
    return turn;
}

// The outcome byte that starts every answer.
constexpr std::uint8_t kPicture = 'k', kRefused = 'd', kNoMemory = 'm', kNotEncoded = 'e';

std::uint8_t outcome_of(CodecError error) {
    switch (error) {
        case CodecError::memory:
            return kNoMemory;
        case CodecError::encode:
            return kNotEncoded;
        default:
            return kRefused;
    }
}

// The outcome byte, then, for a picture, the picture.
void tell(std::uint8_t outcome, std::span<const std::uint8_t> picture = {}) {
    if (core::write_stdout({&outcome, 1})) core::write_stdout(picture);
}

// The decoder's whole work on the picture it was handed, answered.
void answer(std::span<const std::uint8_t> data, Encoding to) {
    auto decoded = HeifImage::decode(data);
    if (!decoded) return tell(outcome_of(decoded.error()));
    // The decoded rows as they stand, not copied.
    auto pixbuf = Pixbuf::adopt(gdk_pixbuf_new_from_data(
        decoded->pixels(), GDK_COLORSPACE_RGB, decoded->alpha(), 8, decoded->width(),
        decoded->height(), decoded->stride(), nullptr, nullptr));
    if (!pixbuf) return tell(kNoMemory);
    auto encoded = encode(pixbuf.get(), to);
    if (!encoded) return tell(outcome_of(encoded.error()));
    tell(kPicture, *encoded);
}

}  // namespace

std::expected<core::Bytes, CodecError> reencode_heif(std::span<const std::uint8_t> data,
                                                     Encoding to, std::stop_token stop) {
    // The wait holds the caller's thread and `data`, nothing more; the time
    // limit starts with the decoder. A stop ends the wait, and one requested
    // as the turn came starts no decoder either.
    auto turn = decoder_turn().lock(stop);
    if (!turn || stop.stop_requested()) return std::unexpected(CodecError::stopped);
    auto out = core::run_worker({std::string(kFlag), to == Encoding::png ? "png" : "jpeg"}, data,
                                stop, kHeifDecodeLimit);
    if (!out) {
        return std::unexpected(out.error() == core::WorkerFailure::cancelled ? CodecError::stopped
                                                                             : CodecError::decode);
    }
    if (out->empty()) return std::unexpected(CodecError::decode);
    switch ((*out)[0]) {
        case kPicture:
            // Only a picture of the encoding asked for reaches the caller.
            out->erase(out->begin());
            if (format_of(*out) != (to == Encoding::png ? Format::png : Format::jpeg))
                return std::unexpected(CodecError::decode);
            return std::move(*out);
        case kNoMemory:
            return std::unexpected(CodecError::memory);
        case kNotEncoded:
            return std::unexpected(CodecError::encode);
        default:
            return std::unexpected(CodecError::decode);
    }
}

bool run_heif_decoder_if_requested(int argc, char** argv) {
    // Exactly this spelling, then the encoding.
    if (argc < 2 || std::string_view(argv[1]) != kFlag) return false;
    // A host that has gone makes the answer's write fail instead of ending us.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view to = argc == 3 ? std::string_view(argv[2]) : std::string_view();
    if (to != "png" && to != "jpeg") return true;
    // Set first, so that the picture's own bytes count against it too.
    if (!core::limit_data(kHeifDataCeiling)) return true;
    auto picture = core::read_frame(std::numeric_limits<std::uint32_t>::max());
    if (!picture) return true;
    // Without the watchdog a decoder could outlive its host: no answer then.
    if (!core::start_watchdog()) return true;
    answer(*picture, to == "png" ? Encoding::png : Encoding::jpeg);
    return true;
}

}  // namespace media
