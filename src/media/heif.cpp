#include "media/heif.hpp"

namespace media {

std::expected<HeifPrimary, CodecError> HeifPrimary::read(std::span<const std::uint8_t> data) {
    HeifPrimary primary;
    primary.context_.reset(heif_context_alloc());
    if (!primary.context_) return std::unexpected(CodecError::decode);
    if (heif_context_read_from_memory_without_copy(primary.context_.get(), data.data(), data.size(),
                                                   nullptr)
            .code != heif_error_Ok)
        return std::unexpected(CodecError::decode);
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(primary.context_.get(), &handle).code !=
        heif_error_Ok)
        return std::unexpected(CodecError::decode);
    primary.handle_.reset(handle);
    // A negative size wraps to one past any budget.
    if (!within_pixel_budget(std::uint64_t(primary.width()), std::uint64_t(primary.height())))
        return std::unexpected(CodecError::decode);
    return primary;
}

}  // namespace media
