/*
 * Reads the stored passages and hands them out as JSON. One field table drives both reading and
 * writing, so the two directions name the same keys. The command resolves the file, reads it, and
 * answers with an error message, null or an array.
 */
#include "autotext/autotext.hpp"

#include "core/json_record.hpp"
#include "file_io/json_store.hpp"

namespace autotext {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

// What the user knows the file as, in messages.
constexpr std::string_view kWhat = "상용구 목록";

namespace jrec = core::json_record;

const jrec::Table<Autotext> kEntry{
    "struct Autotext",
    {jrec::field<&Autotext::name>("name"), jrec::field<&Autotext::text>("text"),
     jrec::field<&Autotext::html>("html", jrec::Presence::when_set)}};

}  // namespace

core::Json to_json(const Autotext& entry) {
    return kEntry.write(entry);
}

jr::Read<Autotext> read(const jr::Node& node) {
    return kEntry.read(node);
}

Result<std::optional<std::vector<Autotext>>> read_entries(const fs::path& file) {
    return file_io::read_record_file(
        file, kWhat, [](const jr::Node& node) { return jr::read_sequence<Autotext>(node, read); });
}

// The handler keeps its own copy of data_dir, because it runs after this call has returned.
void register_commands(ipc::Registry& registry, fs::path data_dir) {
    registry.add0("read_autotext", ipc::Runs::task, [data_dir] {
        auto file = file_io::app_data_file(data_dir, kFile);
        if (!file) return ipc::Answer::message(file.error());
        auto entries = read_entries(*file);
        if (!entries) return ipc::Answer::message(entries.error());
        // Null tells a missing file apart from a stored empty list, which is answered as [].
        if (!*entries) return ipc::Answer::ok(nullptr);
        core::Json out = core::Json::array();
        for (const Autotext& entry : **entries) out.push_back(to_json(entry));
        return ipc::Answer::ok(std::move(out));
    });
}

}  // namespace autotext
