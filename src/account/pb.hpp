// The backend's protocol messages (package brindle.v1, generated from
// proto/brindle/v1/brindle.proto) under the module's own name, so callers
// write account::pb::CloudFile. Plain values owned by one task at a time.
#pragma once

#include "brindle/v1/brindle.pb.h"  // IWYU pragma: export

namespace account::pb {
using namespace ::brindle::v1;  // NOLINT(google-build-using-namespace)
}  // namespace account::pb
