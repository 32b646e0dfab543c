#include "quick_correct/quick_correct.hpp"

#include "file_io/json_store.hpp"
#include "file_io/ordered_writer.hpp"

namespace quick_correct {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

// What the user knows the file as, in messages.
constexpr std::string_view kWhat = "빠른 교정";

jr::Read<QuickCorrection> read_pair(const jr::Node& node) {
    QuickCorrection pair;
    const jr::Field fields[] = {jr::string_field("wrong", pair.wrong),
                                jr::string_field("right", pair.right)};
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
        jr::bool_field("enabled", settings.enabled),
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
    return file_io::read_record_file(file, kWhat, read);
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
    registry.add_taking<QuickCorrect>(
        "write_quick_correct", {"settings"}, file_io::OrderedWriter::taker(data_dir / kFile),
        [data_dir](file_io::OrderedWriter::Turn turn, QuickCorrect settings) {
            auto file = file_io::app_data_file(data_dir, kFile);
            if (!file) return Answer::message(std::move(file.error()));
            auto written =
                turn.run([&] { return file_io::write_json_value(*file, to_json(settings)); });
            return written ? Answer::ok() : Answer::message(std::move(written.error()));
        });
}

}  // namespace quick_correct
