// The failures of one-at-a-time operations (core/latest.hpp) whose results
// are account outcomes: a replaced or cancelled operation answers 499
// "canceled", an exception that escaped it 500 with its text.
#pragma once

#include <string>

#include "account/failure.hpp"
#include "core/latest.hpp"

namespace account {

template <class T>
core::LatestEnds<Outcome<T>> latest_ends() {
    return {[]() -> Outcome<T> { return fail(499, "canceled"); },
            [](std::string text) -> Outcome<T> { return fail(Failure::other(std::move(text))); }};
}

}  // namespace account
