// JSON records in the application data folder. Every store file is located
// with `app_data_file`, written whole (compact JSON, atomic replacement) with
// `write_json`, and read back with `read_json` (never fails: missing or
// damaged gives the type's default) or `read_json_strict` (tells a missing
// file from a damaged one, refuses repeated keys). Records read field by
// field with core::json_reader, which names where a fault is, are read with
// `read_record_file`.
//
// Value types convert through nlohmann's to_json/from_json. Thread: any;
// blocking file I/O (see replace.hpp). No locks: two writers of one file each
// replace it whole and the last rename wins; stores that need more hold their
// own locks.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace file_io {

// The named file (or folder) inside the application data folder `data_dir`.
// The folder itself is created 0700 when missing, so that no store writer
// ever creates it with looser bits; the file is not created.
core::Result<std::filesystem::path> app_data_file(const std::filesystem::path& data_dir,
                                                  std::string_view name);

// Same, for anything that knows its data folder (app::App).
template <class App>
requires requires(const App& app) {
    { app.data_dir() } -> std::convertible_to<const std::filesystem::path&>;
}
core::Result<std::filesystem::path> app_data_file(const App& app, std::string_view name) {
    return app_data_file(app.data_dir(), name);
}

// Stores `value` as compact JSON: missing parent folders are created (0777
// less the umask), then the file is replaced atomically. The error's
// message is the user sentence; a failed write leaves the previous file
// untouched.
core::Status write_json_value(const std::filesystem::path& path, const core::Json& value);

// The parsed JSON, or nothing when the file is missing, unreadable or not
// one JSON value (white space may follow it).
std::optional<core::Json> read_json_value(const std::filesystem::path& path);

// The parsed JSON; nothing when the file does not exist; otherwise an error
// whose message begins with the file name: "<name> 파일을 읽지 못했습니다:
// <error>" or, of kind invalid, "<name> 파일의 모양이 맞지 않습니다:
// <reason>". Repeated keys are a malformed file.
core::Result<std::optional<core::Json>> read_json_value_strict(const std::filesystem::path& path);

// "<name> 파일의 모양이 맞지 않습니다: <reason>" for the path's file name.
std::string malformed_json_text(const std::filesystem::path& path, std::string_view reason);

namespace detail {
// The file's text; nothing when it does not exist; else the error
// "<what> 파일을 읽지 못했습니다: <error>".
core::Result<std::optional<std::string>> read_record_text(const std::filesystem::path& path,
                                                          std::string_view what);
// "<what> 파일의 모양이 맞지 않습니다: <the reader's text>".
std::string malformed_record_text(std::string_view what, const core::json_reader::Error& error);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Converts without throwing. An optional takes null as absent; another shape
// is an error of kind invalid with the library's text.
template <class T>
core::Result<T> from_json(const core::Json& json) {
    try {
        if constexpr (is_optional<T>::value) {
            if (json.is_null()) return T{};
            return T{json.get<typename T::value_type>()};
        } else {
            return json.get<T>();
        }
    } catch (const core::Json::exception& e) {
        return core::fail(core::Error::Kind::invalid, e.what());
    }
}
}  // namespace detail

template <class T>
core::Status write_json(const std::filesystem::path& path, const T& value) {
    core::Json json;
    try {
        if constexpr (detail::is_optional<T>::value) {
            json = value ? core::Json(*value) : core::Json(nullptr);
        } else {
            json = value;
        }
    } catch (const core::Json::exception& e) {
        return core::fail(e.what());
    }
    return write_json_value(path, json);
}

// The stored value, or T{} when the file is missing, unreadable, malformed or
// of another shape.
template <class T>
T read_json(const std::filesystem::path& path) {
    auto json = read_json_value(path);
    if (!json) return T{};
    auto value = detail::from_json<T>(*json);
    return value ? std::move(*value) : T{};
}

// The stored value; T{} when the file does not exist; an error (see
// read_json_value_strict) when it cannot be read or has another shape.
template <class T>
core::Result<T> read_json_strict(const std::filesystem::path& path) {
    auto json = read_json_value_strict(path);
    if (!json) return std::unexpected(std::move(json.error()));
    if (!*json) return T{};
    auto value = detail::from_json<T>(**json);
    if (!value)
        return core::fail(core::Error::Kind::invalid,
                          malformed_json_text(path, value.error().message));
    return std::move(*value);
}

// The record stored at `path`, taken from the parsed file by `read` (a
// function of a core::json_reader::Node answering Read<T>); nothing when the
// file does not exist. Otherwise an error whose message begins with `what`,
// the name the user knows the file by: "<what> 파일을 읽지 못했습니다:
// <error>" or, of kind invalid, "<what> 파일의 모양이 맞지 않습니다: <reason>
// at line L column C".
template <class F,
          class T = typename std::invoke_result_t<F&, const core::json_reader::Node&>::value_type>
core::Result<std::optional<T>> read_record_file(const std::filesystem::path& path,
                                                std::string_view what, F&& read) {
    auto text = detail::read_record_text(path, what);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    auto value = core::json_reader::parse_as(**text, read);
    if (!value)
        return core::fail(core::Error::Kind::invalid,
                          detail::malformed_record_text(what, value.error()));
    return std::optional<T>(std::move(*value));
}

}  // namespace file_io
