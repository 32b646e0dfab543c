#include "autotext/autotext.hpp"

#include "file_io/frames.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"

namespace autotext {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

constexpr std::string_view kUnreadableText = "상용구 목록 파일을 읽지 못했습니다: ";
constexpr std::string_view kMalformedText = "상용구 목록 파일의 모양이 맞지 않습니다: ";

}  // namespace

core::Json to_json(const Autotext& entry) {
    core::Json out{{"name", entry.name}, {"text", entry.text}};
    if (entry.html) out["html"] = *entry.html;
    return out;
}

jr::Read<Autotext> read(const jr::Node& node) {
    Autotext entry;
    auto text = [](std::string& out) {
        return [&out](const jr::Node& n) -> jr::ReadStatus {
            auto v = jr::read_string(n);
            if (!v) return std::unexpected(v.error());
            out = std::move(*v);
            return {};
        };
    };
    const jr::Field fields[] = {
        {"name", true, text(entry.name)},
        {"text", true, text(entry.text)},
        {"html", false,
         [&entry](const jr::Node& n) -> jr::ReadStatus {
             if (n.kind == jr::Node::Kind::null) return {};
             auto v = jr::read_string(n);
             if (!v) return std::unexpected(v.error());
             entry.html = std::move(*v);
             return {};
         }},
    };
    if (auto read = jr::read_record(node, "struct Autotext", fields); !read)
        return std::unexpected(read.error());
    return entry;
}

Answered<std::optional<std::vector<Autotext>>> read_entries(const fs::path& file) {
    auto bytes = file_io::read_whole_file(file);
    if (!bytes) {
        if (bytes.error().kind() == file_io::ErrorKind::NotFound) return std::nullopt;
        return std::unexpected(std::string(kUnreadableText) + bytes.error().plain_text());
    }
    auto node = jr::parse(core::as_text(*bytes));
    if (!node) return std::unexpected(std::string(kMalformedText) + node.error().text());
    auto entries = jr::read_sequence<Autotext>(*node, read);
    if (!entries) return std::unexpected(std::string(kMalformedText) + entries.error().text());
    return std::optional<std::vector<Autotext>>(std::move(*entries));
}

void register_commands(ipc::Registry& registry, fs::path data_dir) {
    registry.add0("read_autotext", ipc::Runs::task, [data_dir] {
        auto file = file_io::app_data_file(data_dir, kFile);
        if (!file) return ipc::Answer::message(std::move(file.error()));
        auto entries = read_entries(*file);
        if (!entries) return ipc::Answer::message(std::move(entries.error()));
        if (!*entries) return ipc::Answer::ok(nullptr);
        core::Json out = core::Json::array();
        for (const Autotext& entry : **entries) out.push_back(to_json(entry));
        return ipc::Answer::ok(std::move(out));
    });
}

}  // namespace autotext
