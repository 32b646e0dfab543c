/*
 * Reads, checks, converts and writes the list of MCP servers. `load` holds `migrated.mutex` while
 * `read_list` parses the file, taking ordinary servers on a fast path and the others through the
 * `kServer` table, and then runs `migrate` until one run ends without a failure. `find` goes
 * through `load`, while `store` only writes, so a change is a `load`, an edit of the returned copy
 * and a `store`. `parse_servers` and `edited_headers` touch neither the file nor the secrets: they
 * apply the `check_` rules to their input and leave the keeping to the caller.
 */
#include "mcp/registry.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "core/url.hpp"
#include "file_io/json_store.hpp"
#include "name_policy/name_policy.hpp"

namespace mcp {
namespace {

namespace jr = core::json_reader;

constexpr std::string_view kFileName = "mcp.json";

// Compares ASCII ranges because `std::isalnum` depends on the C locale; a byte of 0x80 or above is
// refused.
bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because this form of `std::equal` reads as many characters from `b`
// as `a` has. Only ASCII letters fold, which is enough for header names since `is_token` admits
// nothing else.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The token form HTTP requires of a header name. A space, a colon or a line break fails, so a name
// cannot run into its value or the next line.
bool is_token(std::string_view name) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return ascii_alnum(static_cast<unsigned char>(c)) ||
               extra.find(c) != std::string_view::npos;
    });
}

// --- "mcp.json" ---------------------------------------------------------

jr::Read<std::map<std::string, std::string>> read_approved(const jr::Node& node) {
    if (node.kind() != jr::Node::Kind::object)
        return std::unexpected(jr::invalid_type(node, "a map"));
    std::map<std::string, std::string> out;
    for (const jr::Member& member : node.members()) {
        auto value = jr::read_string(member.value);
        if (!value) return std::unexpected(std::move(value.error()));
        // `emplace` reports a key already present instead of replacing it: {"a":"1","a":"2"} fails
        // at the second "a", so neither value is picked silently.
        if (!out.emplace(member.key, std::move(*value)).second)
            return std::unexpected(
                jr::Error{"duplicate field `" + std::string(member.key) + "`", member.key_end});
    }
    return out;
}

// Tool approvals: a tool named twice is refused, as a repeated key is.
struct ApprovedCodec {
    static core::Json write(const std::map<std::string, std::string>& approved) {
        return core::json_record::Codec<std::map<std::string, std::string>>::write(approved);
    }
    static jr::Read<std::map<std::string, std::string>> read(const jr::Node& node) {
        return read_approved(node);
    }
};

namespace jrec = core::json_record;

// Serves `to_json` for writing and `read_server` for reading. A new field must be added to
// `plain_server` and `take_server` as well: they pass over keys they do not know, so the fast path
// would accept the server and lose the field's value.
const jrec::Table<McpServer> kServer{
    "struct McpServer",
    {
        jrec::field<&McpServer::name>("name"),
        jrec::field<&McpServer::url>("url"),
        jrec::field<&McpServer::enabled>("enabled", jrec::Presence::defaulted),
        jrec::field<&McpServer::approved, ApprovedCodec>("approved", jrec::Presence::defaulted),
    }};

jr::Read<McpServer> read_server(const jr::Node& node) {
    return kServer.read(node);
}

// Whether `node` is a server object the fast path can take as it stands:
// the two texts, at most one of each member, every value of the right kind.
// Anything else goes through read_server, which names the fault.
bool plain_server(const jr::Node& node) {
    if (node.kind() != jr::Node::Kind::object) return false;
    // One bit per known member: name 1, url 2, enabled 4, approved 8. A server with name and
    // enabled ends at 5, and 5 & 3 is 1, so it is not plain; name and url alone give 3 and are
    // enough.
    unsigned seen = 0;
    for (const jr::Member& member : node.members()) {
        unsigned bit = 0;
        jr::Node::Kind kind{};
        if (member.key == "name") {
            bit = 1, kind = jr::Node::Kind::string;
        } else if (member.key == "url") {
            bit = 2, kind = jr::Node::Kind::string;
        } else if (member.key == "enabled") {
            bit = 4, kind = jr::Node::Kind::boolean;
        } else if (member.key == "approved") {
            bit = 8, kind = jr::Node::Kind::object;
        } else {
            // An unknown key does not disqualify the server; `take_server` passes over it too.
            continue;
        }
        if ((seen & bit) || member.value.kind() != kind) return false;
        seen |= bit;
        if (bit == 8) {
            const auto tools = member.value.members();
            for (auto i = tools.begin(); i != tools.end(); ++i) {
                if ((*i).value.kind() != jr::Node::Kind::string) return false;
                // Each tool is compared with those before it, because `emplace` in `take_server`
                // would keep the first of two equal names and say nothing. The cost grows with the
                // square of the number of tools, but nothing is allocated.
                for (auto j = tools.begin(); j != i; ++j)
                    if ((*j).key == (*i).key) return false;
            }
        }
    }
    return (seen & 3) == 3;
}

// A plain server, its texts taken straight from the parsed file.
McpServer take_server(const jr::Node& node) {
    // Requires that `plain_server` accepted the node, since no kind is checked here. Members
    // missing from the object keep the struct's defaults, so a server without "enabled" is
    // enabled.
    McpServer server;
    for (const jr::Member& member : node.members()) {
        if (member.key == "name") {
            server.name = member.value.text();
        } else if (member.key == "url") {
            server.url = member.value.text();
        } else if (member.key == "enabled") {
            server.enabled = member.value.boolean();
        } else if (member.key == "approved") {
            for (const jr::Member& tool : member.value.members())
                server.approved.emplace(tool.key, tool.value.text());
        }
    }
    return server;
}

jr::Read<Servers> read_servers(const jr::Node& node) {
    if (node.kind() != jr::Node::Kind::array)
        return std::unexpected(jr::invalid_type(node, "a sequence"));
    Servers out;
    out.reserve(node.size());
    for (jr::Node item : node.items()) {
        if (plain_server(item)) {
            out.push_back(take_server(item));
            continue;
        }
        // Not being plain is no error yet; the record reader decides. Its first error ends the
        // whole reading, so a caller never gets a shortened list that a later `store` would write
        // over the full one.
        auto server = read_server(item);
        if (!server) return std::unexpected(std::move(server.error()));
        out.push_back(std::move(*server));
    }
    return out;
}

core::Result<std::filesystem::path> registry_path(const Module& module) {
    auto path = file_io::app_data_file(module.data_dir, kFileName);
    if (!path) return core::fail_status(400, std::move(path.error().message));
    return std::move(*path);
}

// The list is read often (every command, every tool call) and can be long, so
// plain servers are taken without the record reader.
core::Result<Servers> read_list(const std::filesystem::path& path) {
    auto text = file_io::detail::read_record_text(path, kFileName);
    if (!text) return std::unexpected(std::move(text.error()));
    // No text at all means there is no file yet, which is an empty list; text that does not parse
    // is an error instead.
    if (!*text) return Servers{};
    auto node = jr::parse(**text);
    // A syntax error and a wrong shape meet in one `list` error, so both get the same 500 and the
    // same wording.
    auto list = node ? read_servers(*node) : std::unexpected(std::move(node.error()));
    if (!list)
        return core::fail_status(500,
                                 file_io::detail::malformed_record_text(kFileName, list.error()));
    return std::move(*list);
}

// --- conversion of earlier releases' data --------------------------------

// "Basic" and the Base64 of "user:password" for the credentials inside an
// address; nothing when they cannot be decoded into text.
std::optional<std::string> basic_value(const core::Url& url) {
    // The parts of an address are percent-encoded, while the header needs the plain text: "a%40b"
    // must become "a@b" before it is encoded again as Base64.
    std::string user = core::percent_decode(url.username);
    if (!core::is_valid_utf8(user)) return std::nullopt;
    std::optional<std::string> password;
    if (!url.password.empty()) {
        std::string decoded = core::percent_decode(url.password);
        if (core::is_valid_utf8(decoded)) password = std::move(decoded);
    }
    // Either part alone is enough. User "a" with password "b" gives "Basic YTpi"; user "a" without
    // a password encodes "a:" and gives "Basic YTo=", the colon being part of the format.
    if (user.empty() && !password) return std::nullopt;
    std::string pair = user + ":" + password.value_or("");
    return "Basic " + core::base64_encode(core::as_bytes(pair));
}

std::string sign_in_key(std::string_view name, std::string_view url) {
    return account_of(name, url);
}

// Converts one server; answers false when a step failed (what it had
// already written stays). `server` becomes the converted record on success.
bool convert(Secrets& secrets, McpServer& server, std::vector<std::string>& new_urls) {
    const std::string& name = server.name;
    const std::string old_url = server.url;

    // Read before anything is written, so a credential store that cannot be read ends the
    // conversion with nothing changed.
    auto url_sign_in = secrets.read_secret(kOauth, old_url);
    if (!url_sign_in) return false;

    // All changes go to a copy; `server` keeps its old address on each path that answers false,
    // and the next run can start from it again.
    McpServer candidate = server;
    std::optional<std::string> header_secret;
    if (auto parsed = core::parse_url(old_url);
        parsed && (!parsed->username.empty() || !parsed->password.empty())) {
        if (auto basic = basic_value(*parsed)) {
            auto headers = secrets.saved_headers(name);
            if (!headers) return false;
            // An Authorization header the user already saved wins over the address's credentials,
            // in whatever letter case it is written. The address is still cleaned below, so a
            // repeated run that finds the header from the first one only has to strip the address.
            bool has_authorization = std::any_of(headers->begin(), headers->end(), [](auto& h) {
                return iequals(h.first, "authorization");
            });
            if (!has_authorization) {
                (*headers)["Authorization"] = *basic;
                header_secret = headers_json(*headers);
            }
            core::Url clean = *parsed;
            clean.username.clear();
            clean.password.clear();
            candidate.url = clean.href();
        }
    }

    const bool moved = candidate.url != old_url;
    std::optional<std::string> old_key_sign_in;
    if (moved) {
        // The address is part of the sign-in key, so cleaning the address also changes the key,
        // and the sign-in under the old key has to be carried over.
        auto read = secrets.read_secret(kOauth, sign_in_key(name, old_url));
        if (!read) return false;
        old_key_sign_in = std::move(*read);
    }

    const std::string new_key = sign_in_key(name, candidate.url);
    bool wrote_new_key = false;
    // The sign-in under this server's own old key comes before the one kept by address alone,
    // which several servers may share.
    if (old_key_sign_in) {
        if (!secrets.put_secret(kOauth, new_key, *old_key_sign_in)) return false;
        wrote_new_key = true;
    } else if (*url_sign_in) {
        auto there = secrets.read_secret(kOauth, new_key);
        // A sign-in already under the new key is not replaced by the shared one. A failed read
        // counts as none there, and the write that follows then shows whether the store works.
        if (!there || !*there) {
            if (!secrets.put_secret(kOauth, new_key, **url_sign_in)) return false;
            wrote_new_key = true;
        }
    }

    // The headers are written last. If that fails, the sign-in copied above is taken back when
    // this call wrote it; the old entries have not been deleted yet, so a later run can try again.
    if (header_secret && !secrets.put_secret(kHeaders, name, *header_secret)) {
        if (wrote_new_key) secrets.remove(kOauth, new_key);
        return false;
    }

    // Nothing can fail from here on, so only now does the caller's record change and the entry
    // under the old key go.
    server = std::move(candidate);
    if (moved) {
        secrets.remove(kOauth, sign_in_key(name, old_url));
        new_urls.push_back(server.url);
    }
    return true;
}

// Runs the conversion over `list`; answers whether it may count as done.
bool migrate(Module& module, const std::filesystem::path& path, Servers& list) {
    Secrets secrets = module.secrets();
    // A copy from before the conversion, so that the file is written only when some server
    // changed.
    const Servers read = list;
    std::map<std::string, bool> marks;  // old address -> every server using it converted
    std::vector<std::string> new_urls;
    for (McpServer& server : list) {
        const std::string old_url = server.url;
        bool done = convert(secrets, server, new_urls);
        auto [it, fresh] = marks.emplace(old_url, done);
        // Servers sharing an address share one mark, and one failure keeps it false: with results
        // true, false, true the mark ends false.
        if (!fresh) it->second = it->second && done;
    }
    for (const std::string& url : new_urls) marks[url] = true;
    // Deleted only after the loop, because a later server with the same address still has to copy
    // the sign-in from this entry.
    for (const auto& [url, converted] : marks)
        if (converted) secrets.remove(kOauth, url);

    bool saved = true;
    // A failed write makes the answer false, so the next `load` converts again from the old file.
    if (list != read) saved = file_io::write_json_value(path, to_json(list)).has_value();
    return saved && std::all_of(marks.begin(), marks.end(), [](auto& m) { return m.second; });
}

}  // namespace

// Keeps the order of the list, which matters because `find` and `merge` take the first server of a
// name.
core::Json to_json(const Servers& list) {
    core::Json out = core::Json::array();
    for (const McpServer& server : list) out.push_back(kServer.write(server));
    return out;
}

core::Error not_registered(std::string_view name) {
    return core::Error::with_status(404, "등록하지 않은 MCP 서버입니다: " + std::string(name));
}

core::Result<Servers> load(Module& module) {
    auto path = registry_path(module);
    if (!path) return std::unexpected(std::move(path.error()));
    // The lock covers reading as well as converting, so a second caller waits and reads the file
    // the first has already converted. `std::mutex` is not recursive: nothing called from here may
    // call `load` or `find`.
    std::lock_guard lock(module.migrated.mutex);
    auto list = read_list(*path);
    if (!list || module.migrated.done) return list;
    // A conversion that failed does not fail the load. The caller gets the list as far as it was
    // converted, and `done` stays false so the next call tries again.
    module.migrated.done = migrate(module, *path, *list);
    return list;
}

// Takes no lock itself; a caller that changes the list holds `Module::changes` from its `load` up
// to this write, or another change made between the two is lost.
core::Status store(Module& module, const Servers& list) {
    auto path = registry_path(module);
    if (!path) return std::unexpected(std::move(path.error()));
    return file_io::write_json_value(*path, to_json(list));
}

// Answers a copy, so editing it changes nothing until a list holding it is stored. A failed load
// keeps its own error and is not turned into the 404.
core::Result<McpServer> find(Module& module, std::string_view name) {
    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    for (const McpServer& server : *list)
        if (server.name == name) return server;
    return std::unexpected(not_registered(name));
}

void merge(Servers& list, std::string_view name, std::string_view url) {
    for (McpServer& server : list) {
        if (server.name != name) continue;
        // The addresses are compared as exact text, so even a final "/" makes another one.
        // Approvals were given to tools at the old address and must not carry over to a different
        // server; the same address leaves them alone.
        if (server.url != url) {
            server.url = std::string(url);
            server.approved.clear();
        }
        return;
    }
    list.push_back(McpServer{std::string(name), std::string(url), true, {}});
}

std::optional<std::string> check_name(std::string_view name) {
    const name_policy::NamePolicy& policy = name_policy::NAMES;
    std::string_view punctuation = policy.mcp_punctuation;
    std::string_view delimiter = policy.mcp_delimiter;
    // The order matters: `front` and `back` need a name that is not empty. An empty delimiter is
    // left out because `find` would locate it at position 0 and every name would be refused.
    bool fine = !name.empty() && name.size() <= policy.mcp_max &&
                std::all_of(name.begin(), name.end(),
                            [&](char c) {
                                return ascii_alnum(static_cast<unsigned char>(c)) ||
                                       punctuation.find(c) != std::string_view::npos;
                            }) &&
                name.front() != '_' && name.back() != '_' &&
                (delimiter.empty() || name.find(delimiter) == std::string_view::npos);
    if (fine) return std::nullopt;
    return "서버 이름 \"" + std::string(name) + "\"은 쓸 수 없습니다. 영문, 숫자, -, _로 " +
           std::to_string(policy.mcp_max) +
           "자까지 쓸 수 있습니다. 이름의 앞뒤에 _를 쓰거나 연달아 쓸 수 없습니다.";
}

// Answers nothing when the address is fine. User names and passwords are refused since the address
// goes into the plain file, whereas headers go to the credential store.
std::optional<std::string> check_url(std::string_view url) {
    auto parsed = core::parse_url(url);
    if (!parsed) return "url이 올바른 주소가 아닙니다.";
    if (!parsed->username.empty() || !parsed->password.empty())
        return "url에는 사용자 이름과 비밀번호를 넣을 수 없습니다. headers의 Authorization에 "
               "넣으십시오.";
    if (parsed->scheme == "https") return std::nullopt;
    // Plain http is accepted for the loopback names only, where the traffic stays on the machine;
    // the IPv6 host is compared with its brackets.
    if (parsed->scheme == "http" && parsed->host &&
        (*parsed->host == "localhost" || *parsed->host == "127.0.0.1" || *parsed->host == "[::1]"))
        return std::nullopt;
    return "url은 https 주소여야 합니다.";
}

std::optional<std::string> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return "헤더 이름 \"" + std::string(name) + "\"을 쓸 수 없습니다.";
    for (char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where `char` is signed and fail
        // the test below 0x20, refusing all non-ASCII text.
        auto b = static_cast<unsigned char>(c);
        // A tab is allowed; the other control characters are not, above all CR and LF, which would
        // end the header line.
        if (b != 0x09 && (b < 0x20 || b == 0x7f))
            return "헤더 " + std::string(name) + "의 값을 쓸 수 없습니다.";
    }
    return std::nullopt;
}

// Splits at the first '?' only: "p?a=1?b" gives "p" and "a=1?b". "p?" gives an empty query, which
// differs from having none.
std::pair<std::string, std::optional<std::string>> split_query(std::string_view url) {
    auto mark = url.find('?');
    if (mark == std::string_view::npos) return {std::string(url), std::nullopt};
    return {std::string(url.substr(0, mark)), std::string(url.substr(mark + 1))};
}

core::Result<std::vector<Parsed>> parse_servers(std::string_view text) {
    auto json = core::parse_json(text);
    if (!json) return core::fail_status(400, "JSON 형식이 맞지 않습니다.");
    const core::Json* servers = &*json;
    if (json->is_object()) {
        // Without an "mcpServers" member the object itself is taken as the map of servers, so that
        // name cannot be used for a server in the bare form.
        if (auto it = json->find("mcpServers"); it != json->end()) servers = &*it;
    }
    if (!servers->is_object()) return core::fail_status(400, "mcpServers 객체를 찾지 못했습니다.");
    if (servers->empty()) return core::fail_status(400, "등록할 서버가 없습니다.");

    std::vector<Parsed> out;
    for (const auto& [name, value] : servers->items()) {
        if (auto bad = check_name(name)) return core::fail_status(400, std::move(*bad));
        // Puts the server's name before the reason, so the user can tell which entry of a long
        // paste was refused.
        auto refuse = [&](std::string_view reason) {
            return core::fail_status(400, name + ": " + std::string(reason));
        };
        if (!value.is_object()) return refuse("서버 설정이 객체가 아닙니다.");
        if (value.contains("command"))
            return refuse(
                "명령(command)으로 띄우는 MCP 서버는 아직 지원하지 않습니다. url이 있는 원격 "
                "서버만 등록합니다.");
        // A missing "type", or one that is not a string, is let through; the url decides then.
        if (auto type = value.find("type"); type != value.end() && type->is_string()) {
            const auto& kind = type->get_ref<const std::string&>();
            if (kind != "http" && kind != "streamableHttp" && kind != "streamable-http")
                return refuse(kind +
                              " 방식은 지원하지 않습니다. Streamable HTTP 서버만 등록합니다.");
        }
        auto url = value.find("url");
        if (url == value.end() || !url->is_string()) return refuse("url이 없습니다.");
        const auto& address = url->get_ref<const std::string&>();
        // The whole address is checked before `split_query` takes the query off.
        if (auto bad = check_url(address)) return refuse(*bad);

        Headers headers;
        if (auto given = value.find("headers"); given != value.end()) {
            if (!given->is_object()) return refuse("headers가 객체가 아닙니다.");
            for (const auto& [header, header_value] : given->items()) {
                if (!header_value.is_string())
                    return refuse("헤더 " + header + "의 값이 글이 아닙니다.");
                const auto& v = header_value.get_ref<const std::string&>();
                if (auto bad = check_header(header, v)) return refuse(*bad);
                headers.insert_or_assign(header, v);
            }
        }
        auto [endpoint, query] = split_query(address);
        out.push_back(Parsed{name, std::move(endpoint), std::move(query), std::move(headers)});
    }
    return out;
}

core::Result<Headers> edited_headers(const Headers& saved, const std::vector<std::string>& keep,
                                     const Headers& set) {
    Headers out;
    for (const std::string& name : keep) {
        // A kept header that `set` gives in another letter case is dropped here: keeping
        // "authorization" while setting "Authorization" leaves just the new one, not two headers
        // of one name.
        bool replaced = std::any_of(set.begin(), set.end(),
                                    [&](const auto& entry) { return iequals(entry.first, name); });
        if (replaced) continue;
        // A name to keep that is not among the saved headers is passed over without an error.
        if (auto it = saved.find(name); it != saved.end())
            out.insert_or_assign(it->first, it->second);
    }
    for (const auto& [name, value] : set) {
        if (auto bad = check_header(name, value)) return core::fail_status(400, std::move(*bad));
        out.insert_or_assign(name, value);
    }
    return out;
}

}  // namespace mcp
