// The MCP client beside the official SDK's TypeScript client, both talking to
// the same SDK server on loopback in the same run:
//   mcp_call_round_trip: one `mcp_call` of the echo tool through the
//     in-process dispatcher, against the SDK client's callTool;
//   mcp_tools_1000: one `mcp_tools` of a 1,000-tool page, against the SDK
//     client's listTools.
// Needs the pinned npm packages (scripts/setup).
#include <benchmark/benchmark.h>

#include <memory>

#include "integration/mcp_peer.hpp"
#include "mcp/commands.hpp"
#include "platform/credential_store.hpp"
#include "support/dispatch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kReferenceCount = 300;

struct Setup {
    mcp_testing::McpPeer peer{{}, SORREL_SOURCE_ROOT};
    testing_support::TempDir dir;
    mcp::Module module{dir.path(), std::make_shared<platform::MemoryCredentialStore>()};
    ipc::Registry registry;
    core::TaskPool tasks{{"bench", 8}};
    ipc::Dispatcher dispatcher{registry, tasks};

    Setup() {
        mcp::register_commands(registry, module);
        core::Json servers = {
            {"mcpServers",
             {{"echo", {{"url", peer.url("/mcp")}}}, {"many", {{"url", peer.url("/many")}}}}}};
        mcp::mcp_add(module, core::dump_json(servers));
        mcp::mcp_update(module, "echo", true, {{"echo", "always"}});
    }

    ipc::Answer run(const std::string& name, core::Json args) {
        ipc::Request request;
        request.name = name;
        ipc::take_argument_text(request, core::dump_json(args));
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }

    double reference(const std::string& path, const std::string& what) {
        auto result = testing_support::run_process(
            "/usr/bin/env",
            {"node", std::string(SORREL_SOURCE_ROOT) + "/bench/mcp_client_reference.mjs",
             peer.url(path), what, std::to_string(kReferenceCount)},
            "");
        if (result.exit_status != 0 || result.lines.empty()) return 0;
        return std::stod(result.lines.back());
    }
};

// Destroyed at exit, which stops the peer: a leaked one would outlive the run.
Setup& setup() {
    static Setup shared;
    return shared;
}

void mcp_call_round_trip_ours(benchmark::State& state) {
    Setup& s = setup();
    core::Json args = {{"name", "echo"}, {"tool", "echo"}, {"arguments", {{"text", "hello"}}}};
    for (auto _ : state) {
        ipc::Answer answer = s.run("mcp_call", args);
        if (answer.is_error()) state.SkipWithError(core::dump_json(answer.json).c_str());
    }
}

void mcp_call_round_trip_reference(benchmark::State& state) {
    double seconds = setup().reference("/mcp", "call");
    if (seconds <= 0) state.SkipWithError("the reference client did not run");
    for (auto _ : state) state.SetIterationTime(seconds);
}

void mcp_tools_1000_ours(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        ipc::Answer answer = s.run("mcp_tools", {{"name", "many"}});
        if (answer.is_error()) state.SkipWithError(core::dump_json(answer.json).c_str());
    }
}

void mcp_tools_1000_reference(benchmark::State& state) {
    double seconds = setup().reference("/many", "list");
    if (seconds <= 0) state.SkipWithError("the reference client did not run");
    for (auto _ : state) state.SetIterationTime(seconds);
}

}  // namespace

BENCHMARK(mcp_call_round_trip_ours)
    ->Name("mcp_call_round_trip/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(mcp_call_round_trip_reference)
    ->Name("mcp_call_round_trip/reference")
    ->UseManualTime()
    ->Iterations(kReferenceCount)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(mcp_tools_1000_ours)->Name("mcp_tools_1000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(mcp_tools_1000_reference)
    ->Name("mcp_tools_1000/reference")
    ->UseManualTime()
    ->Iterations(kReferenceCount)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
