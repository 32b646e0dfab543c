// Reading the window program's page from a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "window/program.hpp"

namespace window_testing {

// The value of `js` run as the body of an async function in the page. When it
// cannot run, the test fails with the program's log and the value is null.
inline core::Json page_value(Program& program, const std::string& js) {
    auto value = program.eval(js);
    EXPECT_TRUE(value) << value.error() << "\n" << program.log();
    return value.value_or(core::Json());
}

}  // namespace window_testing
