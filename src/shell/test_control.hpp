// A test seam, built only with SORREL_TEST_SEAMS: when the environment names
// a Unix socket in SORREL_TEST_CONTROL, the program connects to it and lets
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

namespace shell {

class WebShell;

// Connects when SORREL_TEST_CONTROL is set (and the seams are built).
void start_test_control(WebShell& shell);

}  // namespace shell
