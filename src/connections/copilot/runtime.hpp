// The Copilot runtime process: at most one runs for new requests (in the
// slot of the module's bridge), started on first use with the connection's
// GitHub token and reused while the token stays the same. Requests and
// sessions hold shared handles, so a runtime replaced or forgotten keeps
// serving them until the last one lets it go; then its client goes and the
// process is killed.
//
// Thread: any task thread (see bridge.hpp for the slot).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connections/copilot/rpc.hpp"
#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace connections {
struct Module;
}

namespace connections::copilot {

class Bridge;

// The bridge's time limits and clock.
struct Timing {
    std::chrono::steady_clock::duration start_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration tool_wait = std::chrono::seconds(30);
    std::chrono::steady_clock::duration park_expiry = std::chrono::seconds(1800);
    std::chrono::steady_clock::duration sweep_after = std::chrono::seconds(1801);
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

inline constexpr std::string_view kTokenVariable = "BRINDLE_COPILOT_TOKEN";
inline constexpr std::string_view kNotInstalledText =
    "AI 설정의 모델 연결에서 Copilot 실행 파일을 업데이트해 주세요.";
inline constexpr std::string_view kStartTimeoutText =
    "Copilot이 시작하지 않았습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kNoAnswerText = "Copilot이 응답하지 않았습니다: ";

struct Runtime {
    std::shared_ptr<RpcClient> client;
    std::string token;
    core::Child child;

    Runtime(std::shared_ptr<RpcClient> client, std::string token, core::Child child);
    // The client goes first, then the process is killed (and reaped in the
    // background).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

// The exact argument vector after the program.
std::vector<std::string> runtime_arguments();

// A running runtime for the connection: the slot's (the module's bridge's)
// when its token is the connection's, else a new one put in the slot.
core::Result<std::shared_ptr<Runtime>> runtime(const Module& module, std::string_view id,
                                               std::stop_token stop);
core::Result<std::unique_ptr<Runtime>> spawn_runtime(const std::filesystem::path& program,
                                                     const std::filesystem::path& home,
                                                     const std::string& token,
                                                     std::stop_token stop);
// Empties the slot if it still holds this very runtime.
void forget_runtime(Bridge& bridge, const std::shared_ptr<Runtime>& handle);
// Empties the slot whatever it holds.
void drop_runtime(Bridge& bridge);

}  // namespace connections::copilot
