#include "quick_correct/quick_correct.hpp"

#include "file_io/frames.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"

namespace quick_correct {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

constexpr std::string_view kUnreadableText = "빠른 교정 파일을 읽지 못했습니다: ";
constexpr std::string_view kMalformedText = "빠른 교정 파일의 모양이 맞지 않습니다: ";

jr::Field text_field(std::string_view key, std::string& out) {
    return {key, true, [&out](const jr::Node& n) -> jr::ReadStatus {
                auto v = jr::read_string(n);
                if (!v) return std::unexpected(v.error());
                out = std::move(*v);
                return {};
            }};
}

jr::Read<QuickCorrection> read_pair(const jr::Node& node) {
    QuickCorrection pair;
    const jr::Field fields[] = {text_field("wrong", pair.wrong), text_field("right", pair.right)};
    if (auto read = jr::read_record(node, "struct QuickCorrection", fields); !read)
        return std::unexpected(read.error());
    return pair;
}

}  // namespace

core::Json to_json(const QuickCorrect& settings) {
    core::Json entries = core::Json::array();
    for (const QuickCorrection& pair : settings.entries)
        entries.push_back(core::Json{{"wrong", pair.wrong}, {"right", pair.right}});
    return core::Json{{"enabled", settings.enabled}, {"entries", std::move(entries)}};
}

jr::Read<QuickCorrect> read(const jr::Node& node) {
    QuickCorrect settings;
    const jr::Field fields[] = {
        {"enabled", true,
         [&settings](const jr::Node& n) -> jr::ReadStatus {
             auto v = jr::read_bool(n);
             if (!v) return std::unexpected(v.error());
             settings.enabled = *v;
             return {};
         }},
        {"entries", true,
         [&settings](const jr::Node& n) -> jr::ReadStatus {
             auto v = jr::read_sequence<QuickCorrection>(n, read_pair);
             if (!v) return std::unexpected(v.error());
             settings.entries = std::move(*v);
             return {};
         }},
    };
    if (auto read = jr::read_record(node, "struct QuickCorrect", fields); !read)
        return std::unexpected(read.error());
    return settings;
}

Answered<std::optional<QuickCorrect>> read_settings(const fs::path& file) {
    auto bytes = file_io::read_whole_file(file);
    if (!bytes) {
        if (bytes.error().kind() == file_io::ErrorKind::NotFound) return std::nullopt;
        return std::unexpected(std::string(kUnreadableText) + bytes.error().plain_text());
    }
    auto node = jr::parse(core::as_text(*bytes));
    if (!node) return std::unexpected(std::string(kMalformedText) + node.error().text());
    auto settings = read(*node);
    if (!settings) return std::unexpected(std::string(kMalformedText) + settings.error().text());
    return std::optional<QuickCorrect>(std::move(*settings));
}

void register_commands(ipc::Registry& registry, fs::path data_dir) {
    using ipc::Answer;
    using ipc::Runs;
    registry.add0("read_quick_correct", Runs::task, [data_dir] {
        auto file = file_io::app_data_file(data_dir, kFile);
        if (!file) return Answer::message(std::move(file.error()));
        auto settings = read_settings(*file);
        if (!settings) return Answer::message(std::move(settings.error()));
        return Answer::ok(*settings ? to_json(**settings) : core::Json(nullptr));
    });
    registry.add<QuickCorrect>(
        "write_quick_correct", Runs::task, {"settings"}, [data_dir](QuickCorrect settings) {
            auto file = file_io::app_data_file(data_dir, kFile);
            if (!file) return Answer::message(std::move(file.error()));
            auto written = file_io::write_json_value(*file, to_json(settings));
            return written ? Answer::ok() : Answer::message(std::move(written.error()));
        });
}

}  // namespace quick_correct

namespace ipc {

std::expected<quick_correct::QuickCorrect, std::string>
Decoder<quick_correct::QuickCorrect>::decode(DecodeInput in) {
    auto settings = quick_correct::read(core::json_reader::from_json(in.value));
    if (!settings) return std::unexpected(settings.error().text());
    return std::move(*settings);
}

}  // namespace ipc
