/*
 * Turns the page's two lists into files and back. On the way in, kept drops entries the page may
 * not name, and what remains replaces the whole file inside the caller's turn. On the way out, the
 * list is parsed and grant_local gives its local paths back to the grants, which lets a later
 * write of the same entries pass kept again. The session differs in that reading also deletes, so
 * its read and its write share one line of turns. The command handlers at the end only wrap these
 * functions into answers.
 */
#include "recent/recent.hpp"

#include <system_error>

#include "cloud_queue/ids.hpp"
#include "core/encoding.hpp"
#include "file_io/json_store.hpp"
#include "file_io/read_file.hpp"

namespace recent {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

// Cloud entries name no file on disk, so they are left out. With no local path left, the grants
// are not touched.
void grant_local(file_io::GrantedPaths& grants, const std::vector<std::string>& entries) {
    std::vector<fs::path> paths;
    for (const std::string& entry : entries) {
        if (!cloud_entry(entry)) paths.emplace_back(entry);
    }
    if (!paths.empty()) grants.grant_files(paths);
}

}  // namespace

// The loop runs after "entry" is set, so an "entry" key inside rest would overwrite it. read_tab
// never puts one there.
core::Json to_json(const SessionTab& tab) {
    core::Json out = core::Json::object();
    out["entry"] = tab.entry;
    for (const auto& [key, value] : tab.rest.items()) out[key] = value;
    return out;
}

// Strict about "entry", open to everything else. For example {"entry":"/a","x":1,"y":2,"x":3}
// gives entry "/a" and rest {"x":3,"y":2}. Each error carries a position: the end of the repeated
// key, or the end of the object when "entry" is absent.
jr::Read<SessionTab> read_tab(const jr::Node& node) {
    if (node.kind() != jr::Node::Kind::object)
        return std::unexpected(jr::invalid_type(node, "struct SessionTab"));
    SessionTab tab;
    bool has_entry = false;
    for (const jr::Member& member : node.members()) {
        if (member.key == "entry") {
            // Tested before the value is read, so a second "entry" fails whatever its value is.
            if (has_entry)
                return std::unexpected(jr::Error{"duplicate field `entry`", member.key_end});
            auto entry = jr::read_string(member.value);
            if (!entry) return std::unexpected(entry.error());
            tab.entry = std::move(*entry);
            has_entry = true;
        } else {
            // An order-keeping map assigned key by key: a repeated key keeps
            // its first place and takes its last value.
            tab.rest[std::string(member.key)] = jr::to_json(member.value);
        }
    }
    if (!has_entry) return std::unexpected(jr::Error{"missing field `entry`", node.end()});
    return tab;
}

// Takes the text after the prefix apart by its slashes. With "a/b/c", first is 1 and second is 3,
// so the ids handed to valid_id are "a" and "b".
bool cloud_entry(std::string_view entry) {
    if (!entry.starts_with(kCloudPrefix)) return false;
    std::string_view rest = entry.substr(kCloudPrefix.size());
    std::size_t first = rest.find('/');
    // No slash means a single part, such as "a".
    if (first == std::string_view::npos) return false;
    std::size_t second = rest.find('/', first + 1);
    // Only two parts, such as "a/b".
    if (second == std::string_view::npos) return false;
    // A third slash would make a fourth part, as in "a/b/c/d". An empty third part, as in "a/b/",
    // gets past this test.
    if (rest.find('/', second + 1) != std::string_view::npos) return false;
    return cloud_queue::valid_id(rest.substr(0, first)) &&
           cloud_queue::valid_id(rest.substr(first + 1, second - first - 1));
}

// The cloud test comes first, so a cloud entry is not looked up as a path.
bool kept(const file_io::GrantedPaths& grants, std::string_view entry) {
    return cloud_entry(entry) || grants.file(fs::path(std::string(entry)));
}

// Refused entries are dropped without an error, and the remaining ones are still written. If all
// are refused, an empty list replaces the stored one.
Status write_recent_documents(const fs::path& data_dir, const file_io::GrantedPaths& grants,
                              const std::vector<std::string>& paths,
                              file_io::OrderedWriter::Turn turn) {
    std::vector<std::string> stored;
    for (const std::string& entry : paths) {
        if (kept(grants, entry)) stored.push_back(entry);
    }
    auto file = file_io::app_data_file(data_dir, kRecentFile);
    if (!file) return std::unexpected(std::move(file.error()));
    // Filtering is done by now, so the turn covers just the write. The lambda refers to locals, so
    // it must run before this function returns.
    return turn.run([&] { return file_io::write_json(*file, stored); });
}

// Takes no turn, so it sees the file as it stands, even when a write is still waiting for its
// place. Failing to get the file's path is the one error passed on.
Result<std::vector<std::string>> read_recent_documents(const fs::path& data_dir,
                                                       file_io::GrantedPaths& grants) {
    auto file = file_io::app_data_file(data_dir, kRecentFile);
    if (!file) return std::unexpected(std::move(file.error()));
    auto entries = file_io::read_json<std::vector<std::string>>(*file);
    grant_local(grants, entries);
    return entries;
}

// The entry alone decides whether a tab stays; its other keys go along with it.
Status write_last_session(const fs::path& data_dir, const file_io::GrantedPaths& grants,
                          const std::vector<SessionTab>& tabs, file_io::OrderedWriter::Turn turn) {
    core::Json stored = core::Json::array();
    for (const SessionTab& tab : tabs) {
        if (kept(grants, tab.entry)) stored.push_back(to_json(tab));
    }
    auto file = file_io::app_data_file(data_dir, kSessionFile);
    if (!file) return std::unexpected(std::move(file.error()));
    return turn.run([&] { return file_io::write_json_value(*file, stored); });
}

std::vector<SessionTab> take(const fs::path& file) {
    std::vector<SessionTab> tabs;
    if (auto bytes = file_io::read_regular_file(file)) {
        auto read = jr::parse_as(core::as_text(*bytes), [](const jr::Node& node) {
            return jr::read_sequence<SessionTab>(node, read_tab);
        });
        // All or nothing: when parsing fails, tabs stays empty instead of holding the tabs before
        // the bad one.
        if (read) tabs = std::move(*read);
    }
    // Taken means gone, whatever the file held: a damaged session must not
    // come back at every start.
    std::error_code ignored;
    // The error code overload reports failure without throwing, so the tabs already read are still
    // returned.
    fs::remove(file, ignored);
    return tabs;
}

// Reading and deleting happen in one turn, so a session written in a later turn cannot be deleted
// by this take. The grants follow after the turn.
Result<std::vector<SessionTab>> take_last_session(const fs::path& data_dir,
                                                  file_io::GrantedPaths& grants,
                                                  file_io::OrderedWriter::Turn turn) {
    auto file = file_io::app_data_file(data_dir, kSessionFile);
    if (!file) return std::unexpected(std::move(file.error()));
    // The return type is spelled out because take gives a bare vector, while the outcome of the
    // turn is checked for an error.
    auto taken = turn.run([&]() -> Result<std::vector<SessionTab>> { return take(*file); });
    if (!taken) return std::unexpected(std::move(taken.error()));
    std::vector<SessionTab> tabs = std::move(*taken);
    std::vector<std::string> entries;
    for (const SessionTab& tab : tabs) entries.push_back(tab.entry);
    grant_local(grants, entries);
    return tabs;
}

void register_commands(ipc::Registry& registry, fs::path data_dir, file_io::GrantedPaths& grants,
                       file_io::OrderedWriters& writers) {
    using file_io::OrderedWriter;
    using ipc::Answer;
    using ipc::Runs;
    // Made once here and kept by the handlers. Writing and taking the session use the same
    // session_line, so they run in the order the page asked for them.
    const auto recent_line = writers.taker(data_dir / kRecentFile);
    const auto session_line = writers.taker(data_dir / kSessionFile);
    registry.add_taking<std::vector<std::string>>(
        "write_recent_documents", {"paths"}, recent_line,
        [data_dir, &grants](OrderedWriter::Turn turn, std::vector<std::string> paths) {
            auto written = write_recent_documents(data_dir, grants, paths, std::move(turn));
            return written ? Answer::ok() : Answer::message(written.error());
        });
    registry.add0("read_recent_documents", Runs::task, [data_dir, &grants] {
        auto entries = read_recent_documents(data_dir, grants);
        return entries ? Answer::ok(*entries) : Answer::message(entries.error());
    });
    registry.add_taking<std::vector<SessionTab>>(
        "write_last_session", {"tabs"}, session_line,
        [data_dir, &grants](OrderedWriter::Turn turn, std::vector<SessionTab> tabs) {
            auto written = write_last_session(data_dir, grants, tabs, std::move(turn));
            return written ? Answer::ok() : Answer::message(written.error());
        });
    registry.add_taking<>("take_last_session", {}, session_line,
                          [data_dir, &grants](OrderedWriter::Turn turn) {
                              auto tabs = take_last_session(data_dir, grants, std::move(turn));
                              if (!tabs) return Answer::message(tabs.error());
                              // Gives each tab the same shape write_last_session accepts, so the
                              // page can send it back unchanged.
                              core::Json out = core::Json::array();
                              for (const SessionTab& tab : *tabs) out.push_back(to_json(tab));
                              return Answer::ok(std::move(out));
                          });
}

}  // namespace recent
