/*
 * Starts the Copilot process and keeps it in the bridge's single slot for later requests.
 * runtime() gets the access token, takes the slot lock and hands out the slot's process if it was
 * started with the same token; otherwise it finds the intact program, has spawn_runtime start it
 * within the start limit and stores the result. The lock stays held through the start, so
 * concurrent callers wait and then share one process. forget_runtime and drop_runtime empty the
 * slot.
 */
#include "connections/copilot/runtime.hpp"

#include <mutex>
#include <system_error>

#include "connections/copilot/access.hpp"
#include "connections/copilot/bridge.hpp"
#include "connections/copilot/runtime_files.hpp"
#include "connections/store.hpp"

namespace connections::copilot {

std::shared_ptr<Bridge> make_bridge() {
    return std::make_shared<Bridge>();
}

Bridge::Bridge()
    : background_(std::make_unique<core::TaskPool>(core::TaskPool::Options{"copilot", 64})) {}

Bridge::~Bridge() {
    // Parked sessions go first: each Live queues its release calls in background_ as it is
    // dropped, so the pool must still exist. The other order would leave them pointing to a
    // destroyed pool.
    release_parked(*this);
    background_.reset();
}

void Bridge::configure(Timing timing) {
    std::lock_guard lock(config_mutex_);
    timing_ = std::move(timing);
}

// Answers a copy, so a caller works with one consistent set of limits even if configure replaces
// them meanwhile.
Timing Bridge::timing() const {
    std::lock_guard lock(config_mutex_);
    return timing_;
}

Runtime::Runtime(std::shared_ptr<RpcClient> c, std::string t, core::Child ch)
    : client(std::move(c)), token(std::move(t)), child(std::move(ch)) {}

Runtime::~Runtime() {
    // Members are destroyed in reverse order of declaration, which would take child before client,
    // so the client's share is dropped by hand first.
    client.reset();
}

// Only the variable's name stands in the arguments; spawn_runtime puts the token itself in the
// environment under that name.
std::vector<std::string> runtime_arguments() {
    return {"--headless",       "--no-auto-update",          "--log-level",    "error", "--stdio",
            "--auth-token-env", std::string(kTokenVariable), "--no-auto-login"};
}

core::Result<std::unique_ptr<Runtime>> spawn_runtime(const std::filesystem::path& program,
                                                     const std::filesystem::path& home,
                                                     const std::string& token,
                                                     std::stop_token stop) {
    core::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.working_dir = home;
    options.reap_in_background = true;
    // The evaluation build's run token is nobody else's business.
    options.unset_env = {"BRINDLE_AGENTIC_RUN_TOKEN"};
    options.set_env = {{std::string(kTokenVariable), token},
                       {"COPILOT_HOME", home.string()},
                       {"COPILOT_DISABLE_KEYTAR", "1"},
                       {"COPILOT_TELEMETRY_DISABLED", "true"}};
    auto child = core::Child::spawn(program, runtime_arguments(), options);
    if (!child)
        return core::fail_status(500, "Copilot을 띄우지 못했습니다: " + child.error().described());
    if (!child->stdin_pipe() || !child->stdout_pipe())
        return core::fail_status(500, "copilot runtime pipes");
    auto client = std::make_shared<RpcClient>(std::move(child->stdin_pipe()),
                                              std::move(child->stdout_pipe()));
    // When the handshake fails, the locals go in reverse order, client before child, the same
    // order ~Runtime keeps.
    auto shook = handshake(*client, stop);
    if (!shook) return core::fail_status(502, std::string(kNoAnswerText) + shook.error().message);
    return std::make_unique<Runtime>(std::move(client), token, std::move(*child));
}

core::Result<std::shared_ptr<Runtime>> runtime(const Module& module, std::string_view id,
                                               std::stop_token stop) {
    Bridge& b = *module.copilot;
    const Timing t = b.timing();
    // The token first: a slow renewal never holds the slot.
    auto token = access(module, id, stop);
    if (!token) return std::unexpected(std::move(token.error()));
    auto held = b.slot_lock_.lock(stop);
    if (!held) return core::fail_canceled();
    if (b.slot_ && b.slot_->token == *token) return b.slot_;

    auto folder = data_dir(module, kRuntimeFolder);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Files changed since their install are not run with the user's token:
    // they count as not installed.
    auto program = installed_program(module, *folder);
    if (!program) return core::fail_status(428, std::string(kNotInstalledText));
    auto home = data_dir(module, kHomeFolder);
    if (!home) return std::unexpected(std::move(home.error()));

    auto started = core::run_within(stop, t.start_limit, [&](std::stop_token limited) {
        return spawn_runtime(*program, *home, *token, limited);
    });
    if (started.timed_out) return core::fail_status(504, std::string(kStartTimeoutText));
    // A stop also makes the handshake fail; tested after the value, it would be reported as a 502
    // instead of as canceled.
    if (stop.stop_requested()) return core::fail_canceled();
    if (!started.value) return std::unexpected(std::move(started.value.error()));
    b.slot_ = std::shared_ptr<Runtime>(std::move(*started.value));
    return b.slot_;
}

void forget_runtime(Bridge& b, const std::shared_ptr<Runtime>& handle) {
    std::shared_ptr<Runtime> dropped;
    {
        auto held = b.slot_lock_.lock({});
        if (b.slot_ == handle) dropped = std::move(b.slot_);
    }
    // Let go outside the lock: the last share kills the process.
}

void drop_runtime(Bridge& b) {
    // Declared before held and so destroyed after it: the slot is unlocked before the last share
    // kills the process.
    std::shared_ptr<Runtime> dropped;
    auto held = b.slot_lock_.lock({});
    dropped = std::move(b.slot_);
}

}  // namespace connections::copilot
