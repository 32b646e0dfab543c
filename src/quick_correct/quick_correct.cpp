/*
 * Gives the quick-correct settings their JSON form and builds the two commands on it. One table of
 * fields per struct serves both directions, so what is written and what is read back cannot drift
 * apart. A read runs from the file through the table to the answer; a write runs the other way,
 * inside its turn.
 */
#include "quick_correct/quick_correct.hpp"

#include "core/json_record.hpp"
#include "file_io/json_store.hpp"
#include "file_io/ordered_writer.hpp"

namespace quick_correct {
namespace {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

// What the user knows the file as, in messages.
constexpr std::string_view kWhat = "빠른 교정";

namespace jrec = core::json_record;

const jrec::Table<QuickCorrection> kPair{
    "struct QuickCorrection",
    {jrec::field<&QuickCorrection::wrong>("wrong"), jrec::field<&QuickCorrection::right>("right")}};

}  // namespace
}  // namespace quick_correct

// Lets kSettings handle the elements of its entries list through kPair, so it stands between the
// two tables. It is outside quick_correct because a specialization must be declared in a namespace
// enclosing its template.
template <>
struct core::json_record::Codec<quick_correct::QuickCorrection>
    : TableCodec<quick_correct::QuickCorrection, quick_correct::kPair> {};

namespace quick_correct {
namespace {

const jrec::Table<QuickCorrect> kSettings{"struct QuickCorrect",
                                          {jrec::field<&QuickCorrect::enabled>("enabled"),
                                           jrec::field<&QuickCorrect::entries>("entries")}};

}  // namespace

core::Json to_json(const QuickCorrect& settings) {
    return kSettings.write(settings);
}

jr::Read<QuickCorrect> read(const jr::Node& node) {
    return kSettings.read(node);
}

Result<std::optional<QuickCorrect>> read_settings(const fs::path& file) {
    return file_io::read_record_file(file, kWhat, read);
}

void register_commands(ipc::Registry& registry, fs::path data_dir,
                       file_io::OrderedWriters& writers) {
    using ipc::Answer;
    using ipc::Runs;
    registry.add0("read_quick_correct", Runs::task, [data_dir] {
        auto file = file_io::app_data_file(data_dir, kFile);
        if (!file) return Answer::message(file.error());
        auto settings = read_settings(*file);
        if (!settings) return Answer::message(settings.error());
        // A missing file answers null, which differs from stored settings that are merely empty,
        // such as {"enabled":false,"entries":[]}.
        return Answer::ok(*settings ? to_json(**settings) : core::Json(nullptr));
    });
    registry.add_taking<QuickCorrect>(
        "write_quick_correct", {"settings"}, writers.taker(data_dir / kFile),
        [data_dir](file_io::OrderedWriter::Turn turn, QuickCorrect settings) {
            // The path is worked out anew for each request; if that fails, the error is the answer
            // and nothing is written.
            auto file = file_io::app_data_file(data_dir, kFile);
            if (!file) return Answer::message(file.error());
            auto written =
                turn.run([&] { return file_io::write_json_value(*file, to_json(settings)); });
            return written ? Answer::ok() : Answer::message(written.error());
        });
}

}  // namespace quick_correct
