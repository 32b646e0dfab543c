// The MCP server registry beside the bare work it wraps:
//   mcp_servers_200: the command's load of a 200-server "mcp.json" against
//     reading the same file and parsing it with the strict JSON reader alone;
//   mcp_add_keyring: adding one server with a header and a query against a
//     real gnome-keyring (private session bus) against writing the same two
//     items with libsecret directly plus one atomic write of the same file.
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/encoding.hpp"
#include "core/gobject.hpp"
#include "core/json_reader.hpp"
#include "file_io/replace.hpp"
#include "integration/keyring_session.hpp"
#include "mcp/commands.hpp"
#include "mcp/registry.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Servers 0, 3, 6 and so on up to 198 get false in the third field, 67 of the 200, so both values
// occur in the file. Five approvals per server add 1,000 entries to parse.
mcp::Servers two_hundred() {
    mcp::Servers list;
    for (int i = 0; i < 200; ++i) {
        mcp::McpServer server{"server-" + std::to_string(i),
                              "https://mcp" + std::to_string(i) + ".example.com/v1/mcp",
                              i % 3 != 0,
                              {}};
        for (int t = 0; t < 5; ++t) server.approved["tool_" + std::to_string(t)] = "always";
        list.push_back(std::move(server));
    }
    return list;
}

// Copies the whole file unchanged. One that cannot be opened gives an empty string and no error,
// which the caller sees only as a failed parse.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void mcp_servers_ours(benchmark::State& state) {
    testing_support::TempDir scratch;
    // The in-memory credential store keeps the keyring out of this figure. The folder is declared
    // before the module, so it outlives it.
    mcp::Module module(scratch.path(), std::make_shared<platform::MemoryCredentialStore>());
    // An error set before the loop keeps the loop from running, so a failed setup yields no
    // timing.
    if (!mcp::store(module, two_hundred())) state.SkipWithError("store failed");
    (void)mcp::mcp_servers(module);  // the once-per-run conversion
    for (auto _ : state) {
        auto list = mcp::mcp_servers(module);
        if (!list) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(list);
    }
}

void mcp_servers_reference(benchmark::State& state) {
    testing_support::TempDir scratch;
    mcp::Module module(scratch.path(), std::make_shared<platform::MemoryCredentialStore>());
    if (!mcp::store(module, two_hundred())) state.SkipWithError("store failed");
    // This must be the name mcp::store writes, or the loop would parse an empty text.
    fs::path path = scratch.path() / "mcp.json";
    for (auto _ : state) {
        // The file is read again in each pass, since the load it is compared with starts from the
        // file too.
        auto node = core::json_reader::parse(read_text(path));
        if (!node) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(node);
    }
}

// One keyring for the whole run, started on first use.
account_testing::KeyringSession& keyring() {
    static account_testing::KeyringSession session;
    return session;
}

// The two literals join into one JSON text. Its query and header are the values the reference
// stores by hand, so a change here must be repeated there.
const std::string kAdd = R"({"mcpServers":{"bench":{"url":"https://bench.example/mcp?key=abc",)"
                         R"("headers":{"Authorization":"Bearer xyz"}}}})";

void mcp_add_keyring_ours(benchmark::State& state) {
    // The private session has to be up before the system credential store is used. Starting it
    // here also keeps that cost outside the loop.
    keyring();
    testing_support::TempDir scratch;
    mcp::Module module(scratch.path(), platform::system_credential_store());
    for (auto _ : state) {
        // Each pass adds the same name, "bench", so from the second pass on the module has been
        // given it before.
        auto list = mcp::mcp_add(module, kAdd);
        if (!list) state.SkipWithError(list.error().message.c_str());
    }
}

// The entry with the null name ends the attribute list. The schema is static, so the returned
// pointer stays valid for the whole run. SECRET_SCHEMA_DONT_MATCH_NAME makes lookups go by
// attributes and ignore the schema name.
const SecretSchema* bench_schema() {
    static const SecretSchema schema = {platform::kCredentialSchemaName,
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Blocks until the secret service answers. An item with the same attributes is updated in place,
// so repeated passes do not pile up items. The variadic attribute pairs must end with nullptr.
void store_item(const char* account, const char* value) {
    core::glib::Error error;
    secret_password_store_sync(bench_schema(), SECRET_COLLECTION_DEFAULT, "bench", value, nullptr,
                               error.out(), "service", "BrindleWord MCP", "account", account,
                               nullptr);
}

void mcp_add_keyring_reference(benchmark::State& state) {
    keyring();
    testing_support::TempDir scratch;
    mcp::Module module(scratch.path(), platform::system_credential_store());
    auto list = mcp::mcp_add(module, kAdd);
    if (!list) state.SkipWithError("add failed");
    // Dumped once before the loop, so the timed part is the two keyring items and the file write,
    // without building any JSON.
    std::string bytes = core::dump_json(mcp::to_json(*list));
    fs::path path = scratch.path() / "mcp.json";
    for (auto _ : state) {
        // Two account names keep the secrets apart: the headers go in as a JSON object, the query
        // as bare text without its question mark.
        store_item("headers bench", R"({"Authorization":"Bearer xyz"})");
        store_item("query bench", "key=abc");
        if (!file_io::write_atomic_matching(path, core::as_bytes(bytes)))
            state.SkipWithError("write failed");
    }
}

}  // namespace

// Only the mcp_add_keyring pair calls keyring(), so a run filtered to mcp_servers_200 starts no
// session.
BENCHMARK(mcp_servers_ours)->Name("mcp_servers_200/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(mcp_servers_reference)->Name("mcp_servers_200/reference")->Unit(benchmark::kMicrosecond);
BENCHMARK(mcp_add_keyring_ours)->Name("mcp_add_keyring/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(mcp_add_keyring_reference)
    ->Name("mcp_add_keyring/reference")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
