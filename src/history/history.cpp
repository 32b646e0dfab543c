/*
 * Keeps history entries as pairs of files in one folder: a small JSON file with the metadata and a
 * snapshot file with the content, both named after the entry's id. The JSON file is what makes an
 * entry visible, since list looks at nothing else; save therefore writes it last and remove
 * deletes it first. Save, delete and clear do their disk work inside a turn of the writer line
 * they share, while list and read take no turn. Each path built from an id goes through
 * entry_path, which checks the id.
 */
#include "history/history.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include "core/hex_ids.hpp"
#include "core/json_record.hpp"
#include "core/path_parts.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"

namespace history {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

std::string os_text(const std::error_code& ec) {
    return file_io::IoError::os(ec.value()).plain_text();
}

// A key whose signed order is IEEE 754 totalOrder: negative numbers have
// their magnitude bits flipped so that they sort below positive ones.
std::int64_t total_order_key(double value) {
    // For a negative number the shift by 63 gives all ones and the unsigned shift by 1 clears the
    // top bit, so the XOR flips every bit but the sign. Thus -0.0 becomes -1, just below the 0 of
    // +0.0, and -2.0 sorts below -1.0.
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes) {
    // Little-endian and without a length check: the bytes 05 01 00 00 give 261. The caller makes
    // sure that there are four.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Deletes one file; one that is not there already is fine.
core::Result<void> unlink_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec.value() != ENOENT) return core::fail(os_text(ec));
    return {};
}

core::Result<fs::path> folder_of(const fs::path& data_dir) {
    return file_io::app_data_file(data_dir, kFolder);
}

namespace jrec = core::json_record;

// to_json and read_meta both use this table, so a key changed here changes the list answer and
// also what is accepted from files already on disk.
const jrec::Table<EntryMeta> kMeta{"struct EntryMeta",
                                   {
                                       jrec::field<&EntryMeta::id>("id"),
                                       jrec::field<&EntryMeta::label>("label"),
                                       jrec::field<&EntryMeta::created_at>("createdAt"),
                                       jrec::field<&EntryMeta::source_file_name>("sourceFileName"),
                                       jrec::field<&EntryMeta::byte_length>("byteLength"),
                                   }};

}  // namespace

core::Json to_json(const EntryMeta& meta) {
    return kMeta.write(meta);
}

jr::Read<EntryMeta> read_meta(const jr::Node& node) {
    return kMeta.read(node);
}

core::Result<fs::path> entry_path(const fs::path& folder, std::string_view id,
                                  std::string_view extension) {
    // Must come before the join: a hex id cannot hold a separator or a dot, so the result stays
    // directly inside the folder.
    if (!core::is_hex_id(id)) return core::fail(std::string(kBadIdText));
    return folder / (std::string(id) + "." + std::string(extension));
}

core::Result<void> save(const fs::path& folder, std::span<const std::uint8_t> body,
                        file_io::OrderedWriter::Turn turn) {
    // The body is a 4-byte length n, then n bytes of JSON metadata, then the snapshot up to the
    // end. With 100 bytes and n = 20, the metadata takes bytes 4 to 23 and the snapshot the last
    // 76.
    if (body.size() < 4) return core::fail(std::string(kTruncatedText));
    std::uint64_t n = read_u32(body);
    // Subtracting on the left cannot wrap after the check above. An empty snapshot, where both
    // sides are equal, is allowed.
    if (body.size() - 4 < n) return core::fail(std::string(kTruncatedText));
    auto meta_bytes = body.subspan(4, n);
    auto snapshot = body.subspan(4 + n);

    // The metadata and both paths are checked before the turn runs, so a bad body changes nothing
    // on disk.
    auto meta = jr::parse_as(core::as_text(meta_bytes), read_meta);
    if (!meta) return core::fail(meta.error().text());
    auto snapshot_path = entry_path(folder, meta->id, "snapshot");
    if (!snapshot_path) return std::unexpected(std::move(snapshot_path.error()));
    auto meta_path = entry_path(folder, meta->id, "json");
    if (!meta_path) return std::unexpected(std::move(meta_path.error()));

    return turn.run([&]() -> core::Result<void> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return core::fail(os_text(ec));
        // The snapshot goes first: if the second write fails for a new entry, a file that no list
        // shows is left behind, and not a listed entry without content.
        if (auto written = file_io::write_atomic_matching(*snapshot_path, snapshot); !written)
            return core::fail(written.error().plain_text());
        // Stores the metadata bytes as they were received, not encoded again from the parsed
        // value.
        if (auto written = file_io::write_atomic_matching(*meta_path, meta_bytes); !written)
            return core::fail(written.error().plain_text());
        return {};
    });
}

core::Result<std::vector<EntryMeta>> list(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // The folder does not exist until the first save and is gone after a clear, so a missing
        // one means an empty history.
        if (ec.value() == ENOENT) return std::vector<EntryMeta>{};
        return core::fail(os_text(ec));
    }
    std::vector<EntryMeta> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway ends the walk, and the entries read so far are still returned.
        if (ec) break;
        const fs::path& path = it->path();
        if (core::extension(path) != "json") continue;
        auto bytes = file_io::read_regular_file(path);
        // One file that cannot be read or parsed is left out, so that it does not hide the
        // remaining entries.
        if (!bytes) continue;
        auto meta = jr::parse_as(core::as_text(*bytes), read_meta);
        if (!meta) continue;
        entries.push_back(std::move(*meta));
    }
    // Newest first; entries with equal times keep the order of the directory walk. The integer
    // keys give even a NaN a fixed place, whereas comparing the doubles directly would break the
    // ordering that the sort relies on.
    std::stable_sort(entries.begin(), entries.end(), [](const EntryMeta& a, const EntryMeta& b) {
        return total_order_key(a.created_at) > total_order_key(b.created_at);
    });
    return entries;
}

core::Result<ipc::AnswerBytes> read(const fs::path& folder, std::string_view id) {
    auto path = entry_path(folder, id, "snapshot");
    if (!path) return std::unexpected(std::move(path.error()));
    auto bytes = file_io::read_regular_answer(*path);
    // Whatever the cause, a missing file included, the caller gets this one text and not the
    // system's.
    if (!bytes) return core::fail(std::string(kUnreadableText));
    return std::move(*bytes);
}

core::Result<void> remove(const fs::path& folder, std::string_view id,
                          file_io::OrderedWriter::Turn turn) {
    auto meta_path = entry_path(folder, id, "json");
    if (!meta_path) return std::unexpected(std::move(meta_path.error()));
    // Needs no check of its own: entry_path fails only on a bad id, and the same id has just
    // passed.
    auto snapshot_path = entry_path(folder, id, "snapshot");
    return turn.run([&]() -> core::Result<void> {
        // The reverse of save's order. If this step fails, both files are kept and the entry stays
        // listed; if only the snapshot cannot be deleted, the entry is already out of the list.
        if (auto removed = unlink_file(*meta_path); !removed) return removed;
        return unlink_file(*snapshot_path);
    });
}

core::Result<void> clear(const fs::path& folder, file_io::OrderedWriter::Turn turn) {
    return turn.run([&]() -> core::Result<void> {
        std::error_code ec;
        // Removes the folder itself as well; the next save creates it again.
        fs::remove_all(folder, ec);
        if (ec && ec.value() != ENOENT) return core::fail(os_text(ec));
        return {};
    });
}

void register_commands(ipc::Registry& registry, fs::path data_dir,
                       file_io::OrderedWriters& writers) {
    using file_io::OrderedWriter;
    using ipc::Answer;
    using ipc::Runs;
    // The three commands that change files share this one taker, so that a delete or clear is
    // ordered against the saves around it. Separate lines would let them overlap.
    const auto line = writers.taker(data_dir / kFolder);
    registry.add_taking<ipc::Raw>(
        "save_history_snapshot", {""}, line, [data_dir](OrderedWriter::Turn turn, ipc::Raw raw) {
            const auto body = raw.bytes();
            if (!body) return Answer::message(std::string(kNotRawText));
            // The folder is worked out on each call and not at registration, so a failure reaches
            // the page as that command's answer.
            auto folder = folder_of(data_dir);
            if (!folder) return Answer::message(std::move(folder.error()));
            auto saved = save(*folder, *body, std::move(turn));
            return saved ? Answer::ok() : Answer::message(std::move(saved.error()));
        });
    registry.add0("list_history_snapshots", Runs::task, [data_dir] {
        auto folder = folder_of(data_dir);
        if (!folder) return Answer::message(std::move(folder.error()));
        auto entries = list(*folder);
        if (!entries) return Answer::message(std::move(entries.error()));
        core::Json out = core::Json::array();
        // Keeps list's order, so the page receives the newest entry first.
        for (const EntryMeta& meta : *entries) out.push_back(to_json(meta));
        return Answer::ok(std::move(out));
    });
    registry.add<std::string>("read_history_snapshot", Runs::task, {"id"},
                              [data_dir](std::string id) {
                                  auto folder = folder_of(data_dir);
                                  if (!folder) return Answer::message(std::move(folder.error()));
                                  auto bytes = read(*folder, id);
                                  if (!bytes) return Answer::message(std::move(bytes.error()));
                                  return Answer::raw(std::move(*bytes));
                              });
    registry.add_taking<std::string>(
        "delete_history_snapshot", {"id"}, line,
        [data_dir](OrderedWriter::Turn turn, std::string id) {
            auto folder = folder_of(data_dir);
            if (!folder) return Answer::message(std::move(folder.error()));
            // The id arrives unchecked from the page; remove refuses a bad one before it touches a
            // file.
            auto removed = remove(*folder, id, std::move(turn));
            return removed ? Answer::ok() : Answer::message(std::move(removed.error()));
        });
    registry.add_taking<>(
        "clear_history_snapshots", {}, line, [data_dir](OrderedWriter::Turn turn) {
            auto folder = folder_of(data_dir);
            if (!folder) return Answer::message(std::move(folder.error()));
            auto cleared = clear(*folder, std::move(turn));
            return cleared ? Answer::ok() : Answer::message(std::move(cleared.error()));
        });
}

}  // namespace history
