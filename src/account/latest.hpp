// The ends of one-at-a-time operations (core/latest.hpp) inside the account
// and connection modules: a replaced or cancelled operation answers 499
// "canceled", an exception that escaped it 500 with its text.
#pragma once

#include <string>

#include "account/failure.hpp"
#include "core/latest.hpp"

namespace account {

// The ends as results that carry the internal error.
template <class T>
core::LatestEnds<core::Result<T>> latest_result_ends() {
    return {[]() -> core::Result<T> { return std::unexpected(canceled_error()); },
            [](std::string text) -> core::Result<T> { return core::fail(std::move(text)); }};
}

}  // namespace account
