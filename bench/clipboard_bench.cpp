// A 20 MB PNG held on the clipboard by xclip, on an X server of our own: read
// through read_clipboard_picture (GTK's clipboard, the sequence checked before
// and after), beside `xclip -o` of the same picture in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "core/main_thread.hpp"
#include "platform/clipboard_gtk.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop.hpp"

extern char** environ;

namespace {

constexpr std::size_t kPictureSize = 20 * 1000 * 1000;

// Xvfb, xclip holding the picture, and a GTK main thread of its own.
struct Desktop {
    // Members are destroyed in reverse order, so xclip ends before the X server it is connected to
    // and before the folder holding its file.
    testing_support::TempDir dir;
    window_testing::XServer x{1280, 800};
    window_testing::Child xclip;
    std::thread gtk;
    GMainLoop* loop = nullptr;
    std::unique_ptr<platform::GtkClipboard> clipboard;
    std::mutex mutex;
    std::condition_variable ready;

    Desktop() {
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // Eight signature bytes, then random ones one at a time up to exactly 20,000,000. The
        // fixed seed makes the same data in each run; it is not a decodable image.
        std::string picture = "\x89PNG\r\n\x1a\n";
        std::mt19937 random(7);
        while (picture.size() < kPictureSize) picture += static_cast<char>(random());
        auto file = dir.path() / "big.png";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // xclip opens it.
        std::ofstream(file, std::ios::binary) << picture;
        // With -quiet xclip stays in the foreground, so the child process held here is the one
        // that owns the selection.
        xclip = window_testing::Child({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t",
                                       "image/png", "-i", file.string()},
                                      {"DISPLAY=" + x.display()}, {}, dir.path() / "xclip.log");
        // GTK is initialized, bound as the main thread and run all on this one thread; the
        // benchmark thread only talks to it from outside.
        gtk = std::thread([this] {
            gtk_init_check(nullptr, nullptr);
            core::main_thread::bind_current();
            {
                std::lock_guard lock(mutex);
                clipboard = std::make_unique<platform::GtkClipboard>();
                // The loop is set last under the lock because the constructor waits for it: once
                // it is seen non-null, the clipboard exists too.
                loop = g_main_loop_new(nullptr, FALSE);
            }
            ready.notify_all();
            g_main_loop_run(loop);
        });
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return loop != nullptr; });
    }
    ~Desktop() {
        // Quitting is posted so that it runs on the GTK thread. The join must come before the
        // members go, since that thread uses them and destroying a joinable std::thread terminates
        // the program.
        core::main_thread::post([this] { g_main_loop_quit(loop); });
        gtk.join();
    }
};

// Ended (Xvfb and xclip with it) when the process exits.
Desktop& desktop() {
    static Desktop d;
    return d;
}

void BM_clipboard_picture_ours(benchmark::State& state) {
    auto& clipboard = *desktop().clipboard;
    // Wait until xclip owns the clipboard and the count is settled.
    for (int i = 0; i < 200; ++i) {
        // Up to 200 tries with 20 ms between them, 4 seconds of pauses in all. If the picture is
        // still not offered, the loop just ends and the first read below reports the failure.
        auto targets = clipboard.targets(std::chrono::seconds(1), {});
        if (targets && std::find(targets->begin(), targets->end(), "image/png") != targets->end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state) {
        // The sequence is taken anew for each read, so the command compares against the clipboard
        // as it is now.
        auto png = clipboard::read_clipboard_picture(clipboard,
                                                     clipboard::clipboard_sequence(clipboard), {});
        if (!png || png->size() != kPictureSize) {
            state.SkipWithError("the picture did not come back whole");
            break;
        }
        benchmark::DoNotOptimize(png->data());
    }
}

void BM_clipboard_picture_reference(benchmark::State& state) {
    desktop();
    std::string display = "DISPLAY=" + desktop().x.display();
    // The child gets DISPLAY and nothing else; the program is given by its full path, so no PATH
    // is needed.
    char* env[] = {display.data(), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The whole picture is still transferred and written, but into /dev/null, so no disk or
        // reader on our side is timed.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char xclip[] = "/usr/bin/xclip", o[] = "-o", sel[] = "-selection", cb[] = "clipboard",
             t[] = "-t", png[] = "image/png";
        char* argv[] = {xclip, o, sel, cb, t, png, nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &actions, nullptr, argv, env);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("xclip -o failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_clipboard_picture_ours)
    ->Name("clipboard_picture_20MB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_clipboard_picture_reference)
    ->Name("clipboard_picture_20MB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
