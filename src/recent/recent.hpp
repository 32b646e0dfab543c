// The recent-documents list and the last session: two lists the page keeps
// across restarts, stored whole as compact JSON in the application data
// folder. Only entries the page may really name are stored (cloud entries,
// and local paths the user granted), and reading a list back grants its
// local paths again, so documents reopen without a file panel.
//
// The lists' content and order are the page's: nothing is sorted, merged or
// limited here. The last session is handed out once: taking it deletes it.
//
// Blocking file I/O: call from a command task, never from the main thread.
// No state of its own; the granted paths lock themselves, and writes to one
// file land in the order their requests arrived (file_io::OrderedWriter).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "file_io/grants.hpp"
#include "file_io/ordered_writer.hpp"
#include "ipc/dispatcher.hpp"

namespace recent {

inline constexpr std::string_view kRecentFile = "recent-documents.json";
inline constexpr std::string_view kSessionFile = "last-session.json";
inline constexpr std::string_view kCloudPrefix = "brindle-cloud://";

using core::Result;
using core::Status;

// One tab of the last session: its entry, and every other key the page gave,
// kept in order and uninterpreted.
struct SessionTab {
    std::string entry;
    core::Json rest = core::Json::object();
};

// "entry" first, then the other keys in their kept order.
core::Json to_json(const SessionTab& tab);
// A JSON object with "entry" exactly once, as a string. A key other than
// "entry" given twice keeps its first place and its last value.
core::json_reader::Read<SessionTab> read_tab(const core::json_reader::Node& node);

// "brindle-cloud://" then exactly three '/'-separated parts, the first two
// cloud ids (cloud_queue::valid_id), the third anything without '/'.
bool cloud_entry(std::string_view entry);
// Whether the page may store `entry`: a cloud entry or a granted file.
bool kept(const file_io::GrantedPaths& grants, std::string_view entry);

// The commands' bodies. `data_dir` is the application data folder. The
// writes and the take change their file only in `turn` (a place in the
// file's ordered writer; a default Turn writes at once).
Status write_recent_documents(const std::filesystem::path& data_dir,
                              const file_io::GrantedPaths& grants,
                              const std::vector<std::string>& paths,
                              file_io::OrderedWriter::Turn turn = {});
// The stored list (empty when missing or damaged); its local paths granted.
Result<std::vector<std::string>> read_recent_documents(const std::filesystem::path& data_dir,
                                                       file_io::GrantedPaths& grants);
Status write_last_session(const std::filesystem::path& data_dir,
                          const file_io::GrantedPaths& grants, const std::vector<SessionTab>& tabs,
                          file_io::OrderedWriter::Turn turn = {});
// The stored session, which is deleted; its local entries granted.
Result<std::vector<SessionTab>> take_last_session(const std::filesystem::path& data_dir,
                                                  file_io::GrantedPaths& grants,
                                                  file_io::OrderedWriter::Turn turn = {});

// Reads the session file, then deletes it whatever happened. A missing,
// unreadable or damaged file (one bad tab is enough) gives no tabs.
std::vector<SessionTab> take(const std::filesystem::path& file);

// read_recent_documents, write_recent_documents, take_last_session and
// write_last_session; each runs as a task, and the three that change a file
// take their place in its ordered writer (from `writers`) as the request
// arrives. `grants` must outlive the registry.
void register_commands(ipc::Registry& registry, std::filesystem::path data_dir,
                       file_io::GrantedPaths& grants, file_io::OrderedWriters& writers);

}  // namespace recent

namespace ipc {

template <>
struct Decoder<recent::SessionTab> : ReaderDecoder<recent::SessionTab, &recent::read_tab> {};

}  // namespace ipc
