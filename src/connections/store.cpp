/*
 * Keeps the connection list as one JSON array in a file, and each secret in the credential store
 * under an account built from the connection's id. A change takes a turn in the list's writer
 * line, loads the whole list, edits it in memory and writes it all back, so two changes in that
 * line can't overwrite each other's work. File and credential store can't be written in one step;
 * the order of the two writes decides what a failure between them leaves behind. Reads take no
 * turn and go to the file each time.
 */
#include "connections/store.hpp"

#include <algorithm>
#include <array>

#include "connections/copilot.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_record.hpp"
#include "core/url.hpp"
#include "file_io/json_store.hpp"
#include "name_policy/name_policy.hpp"

namespace connections {
namespace {

// These names are written to the list file, so renaming one makes existing files unreadable:
// KindCodec refuses the old name and load then fails as a whole. A new Kind needs a row here, or
// kind_name writes it as "openai".
constexpr std::array<std::pair<Kind, std::string_view>, 7> kKinds{{
    {Kind::openai, "openai"},
    {Kind::anthropic, "anthropic"},
    {Kind::gemini, "gemini"},
    {Kind::openrouter, "openrouter"},
    {Kind::compatible, "compatible"},
    {Kind::chatgpt, "chatgpt"},
    {Kind::copilot, "copilot"},
}};

// The prefix is part of where secrets are found again; changing it would leave those already
// stored out of reach.
std::string account_of(std::string_view id) {
    return "connection " + std::string(id);
}

core::Result<std::filesystem::path> list_path(const Module& module) {
    auto path = file_io::app_data_file(module.data_dir, kListFile);
    if (!path) return core::fail_status(400, std::move(path.error().message));
    return std::move(*path);
}

// The cleaned address of a compatible connection, or the refusal.
core::Result<std::string> checked_url(std::string_view given) {
    // Trailing slashes go, so text ending in "/v1//" is kept ending in "/v1". Input of blanks or
    // slashes alone ends up empty and is refused below.
    std::string url(core::trim_white_space(given));
    while (!url.empty() && url.back() == '/') url.pop_back();
    auto parsed = core::parse_url(url);
    if (url.empty() || !parsed || !parsed->host)
        return core::fail_status(400, "API 주소를 확인해 주세요.");
    const std::string& host = *parsed->host;
    // The comparison is by exact spelling: another loopback address is refused over http.
    bool this_computer = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (parsed->scheme != "https" && !(parsed->scheme == "http" && this_computer))
        return core::fail_status(
            400, "API 주소는 https로 시작해야 합니다. 이 컴퓨터의 서버만 http를 씁니다.");
    // The address is saved in the plain list file, so a password or key inside it would end up
    // outside the credential store.
    if (parsed->query || parsed->fragment || !parsed->username.empty() || !parsed->password.empty())
        return core::fail_status(
            400, "API 주소에는 키나 쿼리를 넣지 않습니다. 키는 키 칸에 넣어 주세요.");
    // The user's own text, not the parser's normalised form.
    return url;
}

// Fills the digits from the last to the first, four bits at a time, so leading zeros stay and the
// length is always 16: the value 0x2f gives fourteen zeros and then "2f".
std::string new_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t value = core::random_u64();
    std::string id(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) id[static_cast<std::size_t>(i)] = kHex[value & 15];
    return id;
}

// Moves the caller's turn out, so it can be called only once per change. A given turn keeps the
// place taken when the request arrived; a new one goes behind those already waiting.
file_io::OrderedWriter::Turn turn_or_new(const Module& module,
                                         std::optional<file_io::OrderedWriter::Turn>& turn) {
    if (turn) return std::move(*turn);
    return list_turn(module);
}

}  // namespace

std::string_view kind_name(Kind kind) {
    for (auto& [k, name] : kKinds)
        if (k == kind) return name;
    return "openai";
}

std::optional<Kind> kind_from(std::string_view name) {
    for (auto& [k, n] : kKinds)
        if (n == name) return k;
    return std::nullopt;
}

namespace {

namespace jr = core::json_reader;
namespace jrec = core::json_record;

// A kind is its lower-case name; any other text names the unknown variant.
struct KindCodec {
    static core::Json write(Kind kind) { return std::string(kind_name(kind)); }
    static jr::Read<Kind> read(const jr::Node& node) {
        // Text is checked first, so a number or null is reported as a wrong type and not as an
        // unknown variant.
        if (node.kind() != jr::Node::Kind::string)
            return std::unexpected(jr::invalid_type(node, "a string"));
        auto kind = kind_from(node.text());
        if (!kind)
            return std::unexpected(
                jr::Error{"unknown variant `" + std::string(node.text()) + "`", std::nullopt});
        return *kind;
    }
    static constexpr std::string_view kNoun = "a string";
};

// The file, the command argument and the answer alike; only "kind" and
// "name" may be left out of what is read.
const jrec::Table<Connection> kConnection{
    "struct Connection",
    {jrec::field<&Connection::id>("id", jrec::Presence::defaulted),
     jrec::field<&Connection::kind, KindCodec>("kind"), jrec::field<&Connection::name>("name"),
     jrec::field<&Connection::url>("url", jrec::Presence::defaulted),
     jrec::field<&Connection::settings>("settings", jrec::Presence::defaulted)}};

}  // namespace

core::Json to_json(const Connection& c) {
    return kConnection.write(c);
}

core::Json to_json(const std::vector<Connection>& list) {
    // Starting from an array makes an empty list come out as [], which load accepts; it refuses
    // any other kind of value.
    core::Json out = core::Json::array();
    for (const auto& c : list) out.push_back(to_json(c));
    return out;
}

core::Result<Connection> connection_from(const core::json_reader::Node& json) {
    return core::json_record::read_plain(kConnection, json, "a connection is not an object");
}

// All or nothing: one bad entry fails the whole load. A change that starts from load therefore
// stops there, and can't write the list back without the entry it failed to read.
core::Result<std::vector<Connection>> load(const Module& module) {
    auto path = list_path(module);
    if (!path) return std::unexpected(std::move(path.error()));
    auto read = file_io::read_json_value_strict(*path);
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<Connection> list;
    // No value from the reader means no connections yet, not a failure.
    if (!*read) return list;
    const auto tree = core::json_reader::from_json(**read);
    const core::json_reader::Node json(tree);
    if (json.kind() != core::json_reader::Node::Kind::array)
        return core::fail(file_io::malformed_json_text(*path, "not an array"));
    for (const auto& item : json.items()) {
        auto c = connection_from(item);
        if (!c) return core::fail(file_io::malformed_json_text(*path, c.error().message));
        list.push_back(std::move(*c));
    }
    return list;
}

// Replaces the whole file with `list`. Outside a turn, a change stored by someone else since the
// matching load would be lost.
core::Status store(const Module& module, const std::vector<Connection>& list) {
    auto path = list_path(module);
    if (!path) return std::unexpected(std::move(path.error()));
    return file_io::write_json_value(*path, to_json(list));
}

core::Result<Connection> find(const Module& module, std::string_view id) {
    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    for (auto& c : *list)
        if (c.id == id) return std::move(c);
    return core::fail_status(404, std::string(kFindNotFoundText));
}

file_io::OrderedWriter::Turn list_turn(const Module& module) {
    auto path = file_io::app_data_file(module.data_dir, kListFile);
    // Without a folder every change fails before it writes; any line will do.
    return module.writers->of(path ? *path : module.data_dir / kListFile)->take();
}

// Everything happens inside the turn: load, check, decide what becomes of the secret, then write.
// The refusals of bad input all come before the first write, so a refused request leaves list and
// secret as they were.
core::Result<Connection> save(const Module& module, Connection connection,
                              std::optional<std::string> key,
                              std::optional<file_io::OrderedWriter::Turn> turn) {
    // A turn that never came is the change's failure.
    return turn_or_new(module, turn).run([&]() -> core::Result<Connection> {
        auto list = load(module);
        if (!list) return std::unexpected(std::move(list.error()));

        connection.name = std::string(core::trim_white_space(connection.name));
        std::size_t max = name_policy::NAMES->connection_max;
        // Counted with utf8_length because size() counts bytes: ten Hangul syllables are 30 bytes
        // in UTF-8.
        std::size_t length = core::utf8_length(connection.name);
        if (length == 0 || length > max)
            return core::fail_status(400, "이름은 1~" + std::to_string(max) + "자로 써 주세요.");

        if (connection.kind == Kind::compatible) {
            auto url = checked_url(connection.url);
            if (!url) return std::unexpected(std::move(url.error()));
            connection.url = std::move(*url);
        } else {
            connection.url.clear();
        }

        // Three cases matter below: no key given (nullopt), a blank one such as "  ", and a real
        // one, stored without its surrounding white space.
        std::optional<std::string> trimmed;
        if (key) trimmed = std::string(core::trim_white_space(*key));
        bool blank = trimmed && trimmed->empty();
        bool key_optional = connection.kind == Kind::compatible;

        // What happens to the stored secret of an edit.
        enum class Secret { keep, forget, write } secret = Secret::keep;
        const bool created = connection.id.empty();
        if (created) {
            // The id is set before the search for a place further down, which then finds no match
            // and appends the connection.
            connection.id = new_id();
            if (!key_optional && (!trimmed || blank))
                return core::fail_status(400, std::string(kKeyNeededText));
            if (trimmed && !blank) secret = Secret::write;
        } else {
            // The stored entry must be read before it is overwritten below, since its old kind and
            // address decide what is allowed and whether the secret stays.
            auto stored = std::find_if(list->begin(), list->end(),
                                       [&](const Connection& c) { return c.id == connection.id; });
            if (stored == list->end()) return core::fail_status(404, std::string(kNotFoundText));
            if (stored->kind != connection.kind)
                return core::fail_status(400, "연결 종류는 바꿀 수 없습니다.");
            // For a compatible connection a blank key erases the stored secret, while leaving the
            // key out keeps it as long as the address is unchanged.
            if (blank) {
                if (!key_optional) return core::fail_status(400, std::string(kKeyNeededText));
                secret = Secret::forget;
            } else if (trimmed) {
                secret = Secret::write;
            } else if (stored->url != connection.url) {
                // A key given for one address is not sent to another one
                // unless the user gives it again.
                secret = Secret::forget;
            }
        }

        // An edit replaces the entry where it stands, so the list keeps its order.
        auto place = std::find_if(list->begin(), list->end(),
                                  [&](const Connection& c) { return c.id == connection.id; });
        if (place != list->end())
            *place = connection;
        else
            list->push_back(connection);

        if (created) {
            // A new connection's key goes in first: if that fails the list is untouched, and if
            // the list then fails the key is taken back. Neither failure leaves a listed
            // connection without the key it was given.
            if (secret == Secret::write) SORREL_TRY(put_key(module, connection.id, *trimmed));
            if (auto stored = store(module, *list); !stored) {
                forget_key(module, connection.id);
                return std::unexpected(std::move(stored.error()));
            }
            return connection;
        }
        // An edit writes the list first. If that fails, the old address still has its old key;
        // erasing or replacing the key earlier would break a connection whose edit was refused.
        SORREL_TRY(store(module, *list));
        if (secret == Secret::forget) forget_key(module, connection.id);
        if (secret == Secret::write) SORREL_TRY(put_key(module, connection.id, *trimmed));
        return connection;
    });
}

core::Result<Connection> save_signed_in(const Module& module, std::string key) {
    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    // The empty id makes save create a connection. A stored one copied over it brings its id, name
    // and settings, so save treats it as an edit and replaces the key. A blank key is refused
    // either way.
    Connection connection{"", Kind::openrouter, "OpenRouter", "", nullptr};
    for (const auto& c : *list)
        if (c.kind == Kind::openrouter) {
            connection = c;
            break;
        }
    return save(module, std::move(connection), std::move(key));
}

core::Status ai_connection_remove(const Module& module, std::string_view id,
                                  std::optional<file_io::OrderedWriter::Turn> turn) {
    bool copilot = false;
    // A turn that never came is the removal's failure.
    core::Status removed = turn_or_new(module, turn).run([&]() -> core::Status {
        auto list = load(module);
        if (!list) return std::unexpected(std::move(list.error()));
        // Must come before the erase, after which the kind can no longer be looked up.
        for (const auto& c : *list)
            if (c.id == id && c.kind == Kind::copilot) copilot = true;
        std::erase_if(*list, [&](const Connection& c) { return c.id == id; });
        // The secret is erased only once the shorter list is stored; a failed write leaves the
        // connection listed with its key.
        SORREL_TRY(store(module, *list));
        forget_key(module, id);
        return {};
    });
    if (!removed) return removed;
    // The task may run after this call has returned, so it owns a copy of the id and a share of
    // the bridge instead of referring to the arguments.
    if (copilot) {
        // Not awaited: the removal is done whatever the clean-up meets.
        module.tasks.spawn([bridge = module.copilot, id = std::string(id)](std::stop_token stop) {
            // The local bool of the same name doesn't get in the way: before :: only namespaces,
            // types and templates are looked up.
            copilot::forget_connection(*bridge, id, stop);
        });
    }
    return {};
}

core::Status put_key(const Module& module, std::string_view id, std::string_view secret) {
    return module.credentials->write(kService, account_of(id), secret);
}

// Failure and absence are separate: an error means the store couldn't be read, an empty optional
// that it has no such entry.
core::Result<std::optional<std::string>> read_key(const Module& module, std::string_view id) {
    return module.credentials->read(kService, account_of(id));
}

void forget_key(const Module& module, std::string_view id) {
    (void)module.credentials->erase(kService, account_of(id));
}

core::Result<std::string> host_id(const Module& module) {
    auto stored = read_key(module, kHostId);
    // A read failure is passed on instead of making a new identifier, which would replace the one
    // already stored.
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    // The 32 digits are cut at 8, 12, 16 and 20, giving 8 + 4 + 4 + 4 + 12.
    std::string hex = core::random_hex(16);
    std::string id = "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                     hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20, 12);
    // Stored before it is returned, so no caller gets an identifier that the next call wouldn't
    // find.
    SORREL_TRY(put_key(module, kHostId, id));
    return id;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair adds at least "=", so a separator follows even an empty name and value. The
        // pairs (a, 1) and (b, empty) give "a=1&b=".
        if (!out.empty()) out += '&';
        out += core::form_encode(name);
        out += '=';
        out += core::form_encode(value);
    }
    return out;
}

}  // namespace connections
