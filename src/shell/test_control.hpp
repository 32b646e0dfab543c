// A test seam, built only with SORREL_TEST_SEAMS: when the environment names
// a Unix socket in SORREL_TEST_CONTROL (read once, at the program's start),
// the program connects to it and lets
// the test that listens there run scripts in window "main"'s page and read
// the window's state, the way a person would look at the screen. Without the
// variable nothing happens.
//
// Protocol: JSON lines. In: {"id":N,"js":BODY} runs BODY as the body of an
// async function in the page; {"id":N,"op":"window"} asks for the window.
// Out: {"id":N,"ok":VALUE} or {"id":N,"err":TEXT}.
//
// Threads: main thread.
#pragma once

#include <jsc/jsc.h>

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace shell {

class WebShell;

// Connects to the socket at `path` when it is not empty (and the seams are
// built).
void start_test_control(WebShell& shell, const std::string& path);

// A value that WebKit hands from the page to this process loses the order of
// its object keys, so a test would see {"notes","version"} where the page got
// {"version","notes"}. The page therefore writes its value as JSON text
// itself: `page_call_body` wraps BODY (the body of an async function) so that
// it answers that text, and `page_call_value` reads it back (null when the
// body answered nothing).
std::string page_call_body(std::string_view body);
core::Json page_call_value(JSCValue* value);

}  // namespace shell
