/*
 * Keeps JSON values as whole files and words the errors of reading them. A write makes the parent
 * folders, dumps the value and replaces the file in one step. Reads share one file reader and then
 * part ways: the lenient one turns every failure into nothing, while the strict and record ones
 * give nothing only for a missing file and an error otherwise. The typed templates in the header
 * add conversion on top.
 */
#include "file_io/json_store.hpp"

#include "config/paths.hpp"
#include "core/encoding.hpp"
#include "core/path_parts.hpp"
#include "file_io/io_error.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"

namespace file_io {
namespace {

namespace fs = std::filesystem;

// Stores are read through the shared reader: a FIFO or device put in a
// store's place is refused, never waited on or read without end.
IoResult<std::string> read_whole(const fs::path& path) {
    return read_regular_text(path);
}

// File names on Linux are bytes that need not be UTF-8, hence the lossy conversion before they
// enter a message. A path without a file name gives an empty name.
std::string shown_name(const fs::path& path) {
    return core::utf8_lossy(core::file_name(path).value_or(""));
}

// Passing through to_error keeps the errno beside the composed sentence.
std::unexpected<core::Error> unreadable(std::string_view what, const IoError& error) {
    return std::unexpected(
        to_error(error, std::string(what) + " 파일을 읽지 못했습니다: " + error.plain_text()));
}

std::string malformed_text(std::string_view what, std::string_view reason) {
    return std::string(what) + " 파일의 모양이 맞지 않습니다: " + std::string(reason);
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ", which
// means nothing to the reader of a message.
std::string reader_reason(std::string_view what) {
    // For example "[json.exception.type_error.302] type must be string" becomes "type must be
    // string"; the 2 skips the bracket and the space. Text without the closing "] " is left whole.
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace

core::Result<fs::path> app_data_file(const fs::path& data_dir, std::string_view name) {
    // An empty folder joined with `name` would be a path relative to the current directory.
    if (data_dir.empty()) return core::fail("no application data folder");
    if (auto made = config::ensure_private_dir(data_dir); !made)
        return fail_io(IoError::from(made.error()), true);
    return data_dir / name;
}

core::Status write_json_value(const fs::path& path, const core::Json& value) {
    // A bare file name has no parent folder to create, and an empty path must not reach
    // create_directories.
    if (auto parent = core::parent_path(path); parent && !parent->empty()) {
        std::error_code ec;
        // This overload reports through `ec` instead of throwing; folders that already exist are
        // no error.
        fs::create_directories(*parent, ec);
        if (ec) return fail_io(IoError::os(ec.value()), true);
    }
    std::string text = core::dump_json(value);
    auto written = write_atomic_matching(path, core::as_bytes(text), WriteChecks{});
    if (!written) return fail_io(written.error(), true);
    return {};
}

std::optional<core::Json> read_json_value(const fs::path& path) {
    auto text = read_whole(path);
    if (!text) return std::nullopt;
    auto json = core::parse_json(*text);
    if (!json) return std::nullopt;
    return std::move(*json);
}

core::Result<std::optional<core::Json>> read_json_value_strict(const fs::path& path) {
    auto text = read_whole(path);
    if (!text) {
        // Only NotFound counts as no record. Other failures, such as denied permission, are
        // reported, so a caller does not take an unreadable store for an empty one.
        if (text.error().kind() == ErrorKind::NotFound) return std::optional<core::Json>{};
        return unreadable(shown_name(path), text.error());
    }
    auto json = core::parse_json_strict(*text);
    if (!json)
        return core::fail(core::Error::Kind::invalid,
                          malformed_json_text(path, json.error().message));
    // A file holding JSON null gives a filled optional with a null inside, which stays distinct
    // from the empty optional of a missing file.
    return std::optional<core::Json>(std::move(*json));
}

std::string malformed_json_text(const fs::path& path, std::string_view reason) {
    return malformed_text(shown_name(path), reader_reason(reason));
}

namespace detail {

core::Result<std::optional<std::string>> read_record_text(const fs::path& path,
                                                          std::string_view what) {
    auto text = read_whole(path);
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) return std::nullopt;
        return unreadable(what, text.error());
    }
    // An empty file gives a present, empty string, so it goes on to the parser and is not treated
    // as missing.
    return std::optional<std::string>(std::move(*text));
}

std::string malformed_record_text(std::string_view what, const core::json_reader::Error& error) {
    return malformed_text(what, error.text());
}

}  // namespace detail

}  // namespace file_io
