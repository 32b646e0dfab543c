/*
 * Defines the slot the browser sign-ins share and forwards its cancel.
 */
#include "connections/only_latest.hpp"

namespace connections {

Slot SIGN_IN;

void cancel_latest(Slot& slot) {
    slot.cancel();
}

}  // namespace connections
