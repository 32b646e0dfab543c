/*
 * Keeps a catalogue of templates directly in a folder tree, with no index beside it, so listing
 * walks the folders and each change is a file operation. The commands find the root, turn category
 * and name into a path through template_path, and hand the work to list, read, save, rename or
 * remove. check_name guards both directions: names from requests before they become paths, and
 * names found on disk before they are listed. The three changing operations validate first and
 * then do their file work inside a turn, where they test what exists, act, and tidy up emptied
 * categories.
 */
#include "user_templates/user_templates.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "core/encoding.hpp"
#include "core/json_record.hpp"
#include "core/path_parts.hpp"
#include "core/text_case.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"
#include "file_io/policy.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"
#include "name_policy/name_policy.hpp"

namespace user_templates {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

std::unexpected<core::Error> os_failure(int code) {
    return file_io::fail_plain(file_io::IoError::os(code));
}

// Rejects the C0 controls, DEL and the C1 controls (U+0080 to U+009F) along with the punctuation.
// Banning both slashes keeps a name to a single path component.
bool forbidden(gunichar c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    constexpr std::u32string_view kChars = U"\\/:*?\"<>|";
    return kChars.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

std::string lowered(std::string_view text) {
    return core::utf8_lower(text);
}

// stat() following links; nullopt when it fails for any reason.
std::optional<struct stat> status_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

Result<fs::path> root_of(const fs::path& data_dir) {
    return file_io::app_data_file(data_dir, kFolder);
}

namespace jrec = core::json_record;

const jrec::Table<UserTemplate> kTemplate{
    "struct UserTemplate",
    {jrec::field<&UserTemplate::category>("category"), jrec::field<&UserTemplate::name>("name")}};

const jrec::Table<SaveHeader> kSaveHeader{
    "struct SaveHeader",
    {jrec::field<&SaveHeader::category>("category"), jrec::field<&SaveHeader::name>("name"),
     jrec::field<&SaveHeader::overwrite>("overwrite")}};

}  // namespace

core::Json to_json(const UserTemplate& item) {
    return kTemplate.write(item);
}

jr::Read<UserTemplate> read_template(const jr::Node& node) {
    return kTemplate.read(node);
}

jr::Read<SaveHeader> read_header(const jr::Node& node) {
    return kSaveHeader.read(node);
}

std::string length_text() {
    // Takes the limit from the same policy value check_name compares against, so the message and
    // the rule cannot drift apart.
    return "이름은 1~" + std::to_string(name_policy::NAMES->template_max) + "자로 입력해 주세요.";
}

Status check_name(std::string_view name) {
    const gchar* end = nullptr;
    // Must come first: the GLib calls below decode without checking and need valid UTF-8. An
    // embedded NUL also fails here, because the length is passed explicitly, so no name can be cut
    // short when it becomes a C string.
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), &end))
        return core::fail(std::string(kForbiddenCharText));
    std::size_t count = core::utf8_length(name);
    // Counts code points, not bytes: a three-syllable Hangul name in composed form is 3 long
    // although it takes 9 bytes. Refusing 0 here also guarantees that the search for the last
    // character below finds one.
    if (count < 1 || count > name_policy::NAMES->template_max) return core::fail(length_text());

    const gchar* first = name.data();
    const gchar* last = g_utf8_find_prev_char(name.data(), name.data() + name.size());
    gunichar head = g_utf8_get_char(first);
    gunichar tail = g_utf8_get_char(last);
    // Unicode white space is what "blank" means at a name's ends: a name
    // that only looks trimmed would be a second, indistinguishable template.
    if (core::is_white_space(head) || core::is_white_space(tail))
        return core::fail(std::string(kEndsText));
    // Besides hidden files and trailing dots, this refuses "." and "..", so a category cannot
    // resolve to the root itself or climb out of it. Dots inside a name stay allowed.
    if (head == '.' || tail == '.') return core::fail(std::string(kEndsText));

    for (const gchar* p = first; p < name.data() + name.size(); p = g_utf8_next_char(p)) {
        if (forbidden(g_utf8_get_char(p))) return core::fail(std::string(kForbiddenCharText));
    }
    if (file_io::windows_device_name(name)) return core::fail(std::string(kReservedText));
    return {};
}

Result<fs::path> template_path(const fs::path& root, const UserTemplate& item) {
    if (auto ok = check_name(item.category); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_name(item.name); !ok) return std::unexpected(std::move(ok.error()));
    // The extension is appended to the text rather than set through the path, which would treat
    // part of a dotted name as its extension: "v1.2" becomes "v1.2.hwpx", not "v1.hwpx".
    return root / item.category / (item.name + "." + std::string(kExtension));
}

Result<std::vector<UserTemplate>> list(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator categories(root, ec);
    if (ec) {
        // The root need not exist until something is saved, so its absence is an empty catalogue.
        // Any other failure to open it is an error, unlike trouble inside a single category below,
        // which costs only entries of that category.
        if (ec.value() == ENOENT) return std::vector<UserTemplate>{};
        return os_failure(ec.value());
    }
    std::vector<UserTemplate> out;
    for (; categories != fs::directory_iterator(); categories.increment(ec)) {
        if (ec) break;
        std::string category = categories->path().filename().native();
        // Listing a name that fails the rule would offer an entry that read, rename and remove
        // then refuse, since they run the same check.
        if (!core::is_valid_utf8(category) || !check_name(category)) continue;
        std::error_code folder_ec;
        // Uses its own error code, because `ec` belongs to the outer walk and a failure here must
        // not end it.
        if (!fs::is_directory(categories->path(), folder_ec)) continue;
        fs::directory_iterator files(categories->path(), folder_ec);
        if (folder_ec) continue;
        for (; files != fs::directory_iterator(); files.increment(folder_ec)) {
            if (folder_ec) break;
            const fs::path& file = files->path();
            if (core::extension(file) != kExtension) continue;
            std::error_code file_ec;
            if (!fs::is_regular_file(file, file_ec)) continue;
            auto stem = core::file_stem(file);
            if (!stem || !core::is_valid_utf8(*stem) || !check_name(*stem)) continue;
            out.push_back({category, std::move(*stem)});
        }
    }
    // std::string compares as unsigned bytes: UTF-8 byte order.
    std::stable_sort(out.begin(), out.end(), [](const UserTemplate& a, const UserTemplate& b) {
        // Byte order puts "B" (0x42) before "a" (0x61), and the result does not depend on the
        // locale or on the order the directory returns.
        if (a.category != b.category) return a.category < b.category;
        return a.name < b.name;
    });
    return out;
}

Result<ipc::AnswerBytes> read(const fs::path& root, const UserTemplate& item) {
    auto path = template_path(root, item);
    if (!path) return std::unexpected(std::move(path.error()));
    auto bytes = file_io::read_regular_answer(*path);
    // A missing file and any other read failure get the same message. A name that breaks the rule
    // has already returned its own, more exact one.
    if (!bytes) return core::fail(std::string(kUnreadableText));
    return std::move(*bytes);
}

Status save(const fs::path& root, std::span<const std::uint8_t> body,
            file_io::OrderedWriter::Turn turn) {
    if (body.size() <= 3) return core::fail(std::string(kTruncatedText));
    // Each byte is widened before its shift, so a high top byte cannot reach a sign bit. The bytes
    // 2C 01 00 00 give 0x12C, a header of 300 bytes.
    std::uint64_t h =
        static_cast<std::uint64_t>(body[0]) | static_cast<std::uint64_t>(body[1]) << 8 |
        static_cast<std::uint64_t>(body[2]) << 16 | static_cast<std::uint64_t>(body[3]) << 24;
    // Subtracting from the size cannot wrap, as at least 4 bytes are present. With a header of 300
    // the body needs 304 bytes to pass here, and a 305th to hold a document that is not empty.
    if (body.size() - 4 < h) return core::fail(std::string(kTruncatedText));
    auto header = jr::parse_as(core::as_text(body.subspan(4, h)), read_header);
    if (!header) return core::fail(header.error().text());
    auto document = body.subspan(4 + h);
    if (document.empty()) return core::fail(std::string(kEmptyText));

    auto path = template_path(root, {header->category, header->name});
    if (!path) return std::unexpected(std::move(path.error()));
    const bool overwrite = header->overwrite;
    return turn.run([&]() -> Status {
        // Tested inside the turn, so a save queued earlier has already made its file and is seen
        // here. Testing before the wait could let two saves of one name both find it free.
        if (!overwrite && status_of(*path)) return core::fail(std::string(kExistsText));
        std::error_code ec;
        // The category folder is made on demand, and an existing one is no error. This also
        // belongs to the turn, since an earlier remove or rename may just have deleted the folder
        // as empty.
        fs::create_directories(path->parent_path(), ec);
        if (ec) return os_failure(ec.value());
        if (auto written = file_io::write_atomic_matching(*path, document); !written)
            return file_io::fail_plain(written.error());
        return {};
    });
}

Status rename(const fs::path& root, const UserTemplate& from, const UserTemplate& to,
              file_io::OrderedWriter::Turn turn) {
    auto from_path = template_path(root, from);
    if (!from_path) return std::unexpected(std::move(from_path.error()));
    auto to_path = template_path(root, to);
    if (!to_path) return std::unexpected(std::move(to_path.error()));
    return turn.run([&]() -> Status {
        auto from_status = status_of(*from_path);
        if (!from_status || !S_ISREG(from_status->st_mode))
            return core::fail(std::string(kNotFoundText));
        // Comes after the existence test, so renaming a missing template to itself still answers
        // "not found" instead of success.
        if (from == to) return {};

        if (auto to_status = status_of(*to_path)) {
            // The category must match exactly; letter case may differ in the template name alone.
            bool case_only = from.category == to.category && lowered(from.name) == lowered(to.name);
            // A case-only rename may meet the old file itself under the new
            // name (a case-insensitive file system). On a case-sensitive one
            // the new name can be a different template, which must never be
            // overwritten: only the very same file lets the rename through.
            bool same_file = to_status->st_dev == from_status->st_dev &&
                             to_status->st_ino == from_status->st_ino;
            if (!case_only || !same_file) return core::fail(std::string(kExistsText));
        }

        std::error_code ec;
        fs::create_directories(to_path->parent_path(), ec);
        if (ec) return os_failure(ec.value());
        // POSIX rename silently replaces an existing target file, so the test above is what
        // protects another template.
        if (::rename(from_path->c_str(), to_path->c_str()) != 0) return os_failure(errno);
        // Matters when the category changed. After a rename within one category the folder still
        // holds the new file, so the rmdir fails and the folder stays.
        remove_empty_category(*from_path);
        return {};
    });
}

Status remove(const fs::path& root, const UserTemplate& item, file_io::OrderedWriter::Turn turn) {
    auto path = template_path(root, item);
    if (!path) return std::unexpected(std::move(path.error()));
    return turn.run([&]() -> Status {
        // ENOENT counts as done, which makes a repeated delete succeed, and the category folder is
        // still tidied in that case.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return os_failure(errno);
        remove_empty_category(*path);
        return {};
    });
}

void remove_empty_category(const fs::path& template_file) {
    // rmdir refuses a folder that still holds anything, which is the point.
    (void)::rmdir(template_file.parent_path().c_str());
}

void register_commands(ipc::Registry& registry, fs::path data_dir,
                       file_io::OrderedWriters& writers) {
    using ipc::Answer;
    using ipc::Runs;
    registry.add0("list_user_templates", Runs::task, [data_dir] {
        auto root = root_of(data_dir);
        if (!root) return Answer::message(root.error());
        auto items = list(*root);
        if (!items) return Answer::message(items.error());
        core::Json out = core::Json::array();
        for (const UserTemplate& item : *items) out.push_back(to_json(item));
        return Answer::ok(std::move(out));
    });
    registry.add<std::string, std::string>(
        "read_user_template", Runs::task, {"category", "name"},
        [data_dir](std::string category, std::string name) {
            auto root = root_of(data_dir);
            if (!root) return Answer::message(root.error());
            auto bytes = read(*root, {std::move(category), std::move(name)});
            if (!bytes) return Answer::message(bytes.error());
            return Answer::raw(std::move(*bytes));
        });
    using file_io::OrderedWriter;
    // Save, rename and delete share this one line, so they are ordered against each other and not
    // just among their own kind. Listing and reading take no turn and may run between two changes.
    const auto line = writers.taker(data_dir / kFolder);
    registry.add_taking<ipc::Raw>("save_user_template", {""}, line,
                                  [data_dir](OrderedWriter::Turn turn, ipc::Raw raw) {
                                      const auto body = raw.bytes();
                                      if (!body) return Answer::message(std::string(kNotRawText));
                                      auto root = root_of(data_dir);
                                      if (!root) return Answer::message(root.error());
                                      auto saved = save(*root, *body, std::move(turn));
                                      return saved ? Answer::ok() : Answer::message(saved.error());
                                  });
    registry.add_taking<UserTemplate, UserTemplate>(
        "rename_user_template", {"from", "to"}, line,
        [data_dir](OrderedWriter::Turn turn, UserTemplate from, UserTemplate to) {
            auto root = root_of(data_dir);
            if (!root) return Answer::message(root.error());
            auto renamed = rename(*root, from, to, std::move(turn));
            return renamed ? Answer::ok() : Answer::message(renamed.error());
        });
    registry.add_taking<std::string, std::string>(
        "delete_user_template", {"category", "name"}, line,
        [data_dir](OrderedWriter::Turn turn, std::string category, std::string name) {
            auto root = root_of(data_dir);
            if (!root) return Answer::message(root.error());
            auto removed = remove(*root, {std::move(category), std::move(name)}, std::move(turn));
            return removed ? Answer::ok() : Answer::message(removed.error());
        });
}

}  // namespace user_templates
