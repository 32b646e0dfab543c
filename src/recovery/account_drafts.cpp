#include "recovery/account_drafts.hpp"

namespace recovery {

core::Status forget_account(const std::filesystem::path&, std::string_view) {
    return {};
}

}  // namespace recovery
