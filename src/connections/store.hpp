// The user's AI model connections: the list in "ai-connections.json" (in the
// application data folder; never a secret) and one secret per connection in
// the system credential store (service "BrindleWord AI", account
// "connection <id>"). Every other part of the program reaches connections
// and their secrets through the operations here.
//
// Changes of the list (save, removal) run one at a time in the order their
// requests arrived, through the store's ordered writer; loads and key
// operations take no lock.
//
// Thread: any but the main thread (file and credential-store calls block).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connections/relay_table.hpp"
#include "connections/settings.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/runtime.hpp"
#include "file_io/ordered_writer.hpp"
#include "platform/credential_store.hpp"

namespace connections {

namespace copilot {
// The Copilot bridge's state (connections/copilot/bridge.hpp).
class Bridge;
std::shared_ptr<Bridge> make_bridge();
}  // namespace copilot

enum class Kind { openai, anthropic, gemini, openrouter, compatible, chatgpt, copilot };

std::string_view kind_name(Kind kind);
std::optional<Kind> kind_from(std::string_view name);

struct Connection {
    std::string id;  // 16 lower-case hex digits; empty in a request that creates one
    Kind kind = Kind::openai;
    std::string name;
    std::string url;      // kept for compatible connections only
    core::Json settings;  // the page's own, stored and answered as given

    bool operator==(const Connection&) const = default;
};

// {"id","kind","name","url","settings"} in this order.
core::Json to_json(const Connection& connection);
core::Json to_json(const std::vector<Connection>& list);
// "kind" and "name" are required; "id" and "url" default to "", "settings"
// to null; other keys are ignored. The error names the fault.
core::Result<Connection> connection_from(const core::json_reader::Node& json);

inline constexpr std::string_view kListFile = "ai-connections.json";
inline constexpr std::string_view kService = "BrindleWord AI";
inline constexpr std::string_view kHostId = "chatgpt-host";

inline constexpr std::string_view kNotFoundText = "연결을 찾지 못했습니다.";
inline constexpr std::string_view kFindNotFoundText =
    "연결을 찾지 못했습니다. 모델 연결을 다시 확인해 주세요.";
inline constexpr std::string_view kKeyNeededText = "API 키를 넣어 주세요.";

// What the connection operations work on. The program has one; tests make
// their own.
struct Module {
    Module(std::filesystem::path data_dir, std::filesystem::path cache_dir,
           std::shared_ptr<platform::CredentialStore> credentials, core::TaskPool& tasks,
           Settings settings = Settings::standard())
        : data_dir(std::move(data_dir)),
          cache_dir(std::move(cache_dir)),
          credentials(std::move(credentials)),
          tasks(tasks),
          settings(std::move(settings)) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;  // the model catalogue's; empty: no cache
    std::shared_ptr<platform::CredentialStore> credentials;
    core::TaskPool& tasks;  // relayed requests and detached clean-ups run here
    Settings settings;
    // The relayed requests still running.
    std::shared_ptr<RelayTable> relays = std::make_shared<RelayTable>();
    // The line the list's changes take; the program hands in the one its
    // other stores share.
    std::shared_ptr<file_io::OrderedWriters> writers = std::make_shared<file_io::OrderedWriters>();
    // The Copilot bridge's runtime slot, parked sessions and background work.
    std::shared_ptr<copilot::Bridge> copilot = copilot::make_bridge();
};

core::Result<std::vector<Connection>> load(const Module& module);
core::Status store(const Module& module, const std::vector<Connection>& list);
core::Result<Connection> find(const Module& module, std::string_view id);

// A place in the list's line of changes, taken as a request arrives.
file_io::OrderedWriter::Turn list_turn(const Module& module);

// Checks and stores one connection and, as the rules say, its secret. Runs
// in `turn` (a fresh place at the end of the line when none is given).
core::Result<Connection> save(const Module& module, Connection connection,
                              std::optional<std::string> key,
                              std::optional<file_io::OrderedWriter::Turn> turn = std::nullopt);
// The OpenRouter sign-in's connection: the first stored openrouter
// connection with the new key, or a new one named "OpenRouter".
core::Result<Connection> save_signed_in(const Module& module, std::string key);
// Removes every connection with this id and its secret; an unknown id is no
// failure.
core::Status ai_connection_remove(const Module& module, std::string_view id,
                                  std::optional<file_io::OrderedWriter::Turn> turn = std::nullopt);

core::Status put_key(const Module& module, std::string_view id, std::string_view secret);
core::Result<std::optional<std::string>> read_key(const Module& module, std::string_view id);
// Never fails: a missing entry and store errors are ignored.
void forget_key(const Module& module, std::string_view id);

// The installation identifier, made and stored on first use:
// "urn:uuid:" and 32 random lower-case hex digits in groups of 8-4-4-4-12.
core::Result<std::string> host_id(const Module& module);

// The application/x-www-form-urlencoded body of `pairs`, in order.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace connections
