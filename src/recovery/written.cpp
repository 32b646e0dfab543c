#include "recovery/written.hpp"

namespace recovery {
// This build keeps no recovery drafts yet, so there is nothing to forget or delete.
void forget_written() {}
void delete_written() {}
}  // namespace recovery
