// User templates: the user's own HWPX documents kept as starting points for
// new documents, filed by category. The folder tree under "templates" in the
// application data folder is the whole catalogue: a category is a folder, a
// template is <name>.hwpx inside it. Names the user types become folder and
// file names, so every name passes one rule (check_name) before any path is
// built, and the listing ignores whatever would fail it.
//
// Operations answer success or an error whose message is for the user. Blocking file I/O:
// call from a command task, never from the main thread. No state of its own:
// saves, renames and deletes change the tree in the order their requests
// arrived, each in a `turn` of the folder's ordered writer (a default Turn
// changes it at once); names are checked before the turn is waited for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "file_io/ordered_writer.hpp"
#include "ipc/answer_bytes.hpp"
#include "ipc/dispatcher.hpp"

namespace user_templates {

inline constexpr std::string_view kFolder = "templates";
inline constexpr std::string_view kExtension = "hwpx";

inline constexpr std::string_view kEndsText = "이름의 앞뒤에는 빈칸이나 마침표를 쓸 수 없습니다.";
inline constexpr std::string_view kForbiddenCharText =
    "이름에는 \\ / : * ? \" < > |를 쓸 수 없습니다.";
inline constexpr std::string_view kReservedText = "이 이름은 쓸 수 없습니다.";
inline constexpr std::string_view kNotRawText = "서식 바이트는 원시 요청으로만 받는다";
inline constexpr std::string_view kTruncatedText = "서식 저장 요청이 잘렸습니다";
inline constexpr std::string_view kEmptyText = "빈 파일은 서식으로 저장할 수 없습니다.";
inline constexpr std::string_view kExistsText = "같은 이름의 서식이 이미 있습니다.";
inline constexpr std::string_view kUnreadableText = "서식을 읽지 못했습니다.";
inline constexpr std::string_view kNotFoundText = "서식을 찾지 못했습니다.";

using core::Result;
using core::Status;

struct UserTemplate {
    std::string category;
    std::string name;
    bool operator==(const UserTemplate&) const = default;
};

struct SaveHeader {
    std::string category;
    std::string name;
    bool overwrite = false;
};

// {"category":…,"name":…}
core::Json to_json(const UserTemplate& item);
core::json_reader::Read<UserTemplate> read_template(const core::json_reader::Node& node);
core::json_reader::Read<SaveHeader> read_header(const core::json_reader::Node& node);

// "이름은 1~N자로 입력해 주세요." for the policy's template limit N.
std::string length_text();

// The name rule, for categories and template names alike: 1 to N characters
// (code points), no white space or '.' at either end, no control character
// or \ / : * ? " < > |, and not a reserved device name.
Status check_name(std::string_view name);
// root/category/name.hwpx, after checking the category, then the name.
Result<std::filesystem::path> template_path(const std::filesystem::path& root,
                                            const UserTemplate& item);

// Every template whose category and name pass the rule, sorted by category,
// then name, as UTF-8 bytes. A missing root lists nothing. Never opens files.
Result<std::vector<UserTemplate>> list(const std::filesystem::path& root);
Result<ipc::AnswerBytes> read(const std::filesystem::path& root, const UserTemplate& item);
// The save body: header length H (u32 little-endian), H bytes of SaveHeader
// JSON, then the document bytes (at least one).
Status save(const std::filesystem::path& root, std::span<const std::uint8_t> body,
            file_io::OrderedWriter::Turn turn = {});
// Moves a template to a new category or name; never over a different
// template. A rename that only changes letter case is allowed over the old
// file itself (a case-insensitive file system sees both names as one file).
Status rename(const std::filesystem::path& root, const UserTemplate& from, const UserTemplate& to,
              file_io::OrderedWriter::Turn turn = {});
// Deletes a template (a missing one is fine) and its category folder once
// empty.
Status remove(const std::filesystem::path& root, const UserTemplate& item,
              file_io::OrderedWriter::Turn turn = {});
// Removes the folder holding `template_file` when it is empty; any failure,
// "not empty" included, is ignored.
void remove_empty_category(const std::filesystem::path& template_file);

// list_user_templates, read_user_template, save_user_template,
// rename_user_template and delete_user_template, each as a task; the
// changes take their place in the folder's writer from `writers`.
void register_commands(ipc::Registry& registry, std::filesystem::path data_dir,
                       file_io::OrderedWriters& writers);

}  // namespace user_templates

namespace ipc {

template <>
struct Decoder<user_templates::UserTemplate>
    : ReaderDecoder<user_templates::UserTemplate, &user_templates::read_template> {};

}  // namespace ipc
