// The fake Copilot runtime of tests/peers: where it is, and what it logged
// in its home folder ("fake-log.jsonl", one JSON line per happening).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace copilot_fake {

inline std::filesystem::path program() {
    return std::filesystem::path(std::getenv("SORREL_SOURCE_DIR")) /
           "tests/peers/fake_copilot_runtime/fake-copilot-runtime";
}

inline std::vector<core::Json> log(const std::filesystem::path& home) {
    std::vector<core::Json> out;
    std::ifstream in(home / "fake-log.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (auto j = core::parse_json(line)) out.push_back(*j);
    return out;
}

// The entries of one kind ("start", "message", "end", "exit").
inline std::vector<core::Json> entries(const std::filesystem::path& home, const std::string& kind) {
    std::vector<core::Json> out;
    for (auto& e : log(home))
        if (e["kind"] == kind) out.push_back(e);
    return out;
}

// The methods the runtime received, in order ("pid:method" when `with_pid`).
inline std::vector<std::string> methods(const std::filesystem::path& home) {
    std::vector<std::string> out;
    for (auto& e : entries(home, "message"))
        if (e["message"].contains("method")) out.push_back(e["message"]["method"]);
    return out;
}

inline bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

// Waits up to `limit` for `condition`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace copilot_fake
