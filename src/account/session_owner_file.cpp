// "backup-owner.json": which account the local cloud data belongs to, as
// [SHA-256 of the token, owner]. The token itself never reaches the file.
#include "account/session.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"
#include "file_io/replace.hpp"
#include "ipc/decode.hpp"

namespace account {
namespace {

constexpr std::string_view kOwnerFile = "backup-owner.json";

using Record = std::pair<std::string, std::string>;

// A missing file and null are no record; anything but two strings is a
// malformed file. Either failure answers 500.
core::Result<std::optional<Record>> read_record(const std::filesystem::path& path) {
    auto json = file_io::read_json_value_strict(path);
    if (!json) return std::unexpected(std::move(json.error()));
    if (!*json || (*json)->is_null()) return std::optional<Record>();
    const core::Json& value = **json;
    auto malformed = [&](std::string_view reason) {
        return core::fail(core::Error::Kind::invalid, file_io::malformed_json_text(path, reason));
    };
    if (!value.is_array()) return malformed(ipc::invalid_type(value, "a tuple of size 2"));
    if (value.size() != 2)
        return malformed("invalid length " + std::to_string(value.size()) +
                         ", expected a tuple of size 2");
    for (const core::Json& item : value) {
        if (!item.is_string()) return malformed(ipc::invalid_type(item, "a string"));
    }
    return std::optional<Record>(Record{value[0].get<std::string>(), value[1].get<std::string>()});
}

}  // namespace

core::Result<std::string> Session::file_owner(const std::filesystem::path& data_dir,
                                              std::string_view owner) {
    Lock held = lock();
    auto token = token_unlocked(held);
    if (!token) return std::unexpected(sign_in_error());
    std::lock_guard owner_guard(owner_mutex_);

    auto path = file_io::app_data_file(data_dir, kOwnerFile);
    if (!path) return std::unexpected(std::move(path.error()));
    Record expected{core::sha256_hex(*token), std::string(owner)};
    auto record = read_record(*path);
    if (!record) return std::unexpected(std::move(record.error()));
    bool file_matches = *record && **record == expected;

    if (owner_ && owner_->first == *token) {
        if (auto checked = check_owner(owner_->second, owner); !checked)
            return std::unexpected(std::move(checked.error()));
        if (file_matches) return std::move(*token);
        std::string bytes = core::dump_json(core::Json::array({expected.first, expected.second}));
        auto written = file_io::write_atomic_matching(*path, core::as_bytes(bytes));
        if (!written) return file_io::fail_plain(written.error());
        return std::move(*token);
    }
    // Nothing confirmed in this run: the data is released only to the owner
    // the file already names for this very token.
    if (file_matches) return std::move(*token);
    return std::unexpected(account_changed_error());
}

}  // namespace account
