/*
 * Connects the page's file commands to the functions that carry them out. Each registration pairs
 * a command name and its argument names with a handler, which calls one function and turns the
 * result into an answer: an error becomes a message, bytes go back raw, other values as ok.
 * Handlers keep references to the shared states, so those objects must outlive the registry's use
 * of them. Picking and reading meet in these states: the pickers and the readers are handed the
 * same grants or selections.
 */
#include "file_io/commands.hpp"

#include "core/runtime.hpp"
#include "file_io/documents.hpp"
#include "file_io/pickers.hpp"

namespace ipc {

// Reads one save format from a two-element array, label first: ["Text", "txt"] gives the label
// "Text" and the extension "txt". Faults are looked for in a fixed order: not an array, too short,
// a bad element, too long.
std::expected<platform::SaveFormat, std::string> Decoder<platform::SaveFormat>::decode(
    DecodeInput in) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (in.node.kind() != Node::Kind::array) return std::unexpected(type_error(in.node, expected));
    const std::size_t size = in.node.size();
    // Has to come before the loop, which takes two items without checking for the end of the
    // array.
    if (size < 2)
        return std::unexpected("invalid length " + std::to_string(size) + ", expected " +
                               std::string(expected));
    platform::SaveFormat format;
    auto item = in.node.items().begin();
    for (std::size_t i = 0; i < 2; ++i, ++item) {
        auto text = Decoder<std::string>::decode({*item, in.request});
        if (!text) return std::unexpected(text.error());
        (i == 0 ? format.label : format.extension) = std::move(*text);
    }
    // Checked only after the elements, so an array that is too long and also holds a bad element
    // among its first two reports the element.
    if (size > 2)
        return std::unexpected("invalid length " + std::to_string(size) +
                               ", expected fewer elements in array");
    return format;
}

}  // namespace ipc

namespace file_io {
namespace {

using ipc::Answer;
using ipc::Runs;

}  // namespace

void register_commands(ipc::Registry& registry, CommandStates s) {
    // A refusal is no error here: whatever the check returns reaches the page as a successful
    // answer.
    registry.add<std::string>("can_read_document_file", Runs::sync, {"path"},
                              [&grants = s.grants](std::string path) {
                                  return Answer::ok(can_read_document_file(grants, path));
                              });
    registry.add<std::vector<std::string>>(
        "existing_paths", Runs::sync, {"paths"},
        [](std::vector<std::string> paths) { return Answer::ok(existing_paths(paths)); });
    // The page's hook for giving up access; grants are never revoked.
    registry.add<std::string>("release_document_access", Runs::sync, {"path"},
                              [](std::string) { return Answer::ok(); });

    // trackTarget is accepted as an argument, but the handler leaves it unnamed and its value
    // changes nothing.
    registry.add<std::string, std::optional<bool>>(
        "read_document_file", Runs::task, {"path", "trackTarget"},
        [&grants = s.grants, &held = s.held](std::string path, std::optional<bool>) {
            auto frame = read_document_file(grants, held, path);
            if (!frame) return Answer::message(frame.error());
            return Answer::raw(std::move(*frame));
        });
    // Takes the request as one raw value under an empty argument name. Only the grants and this
    // value are passed on, so write_document_file has to find both the target and the contents in
    // it.
    registry.add<ipc::Raw>("write_document_file", Runs::task, {""},
                           [&grants = s.grants](ipc::Raw raw) {
                               auto written = write_document_file(grants, raw);
                               if (!written) return Answer::message(written.error());
                               return Answer::ok();
                           });
    // Compares against the paths the page says it has open, and consults no shared state. As with
    // trackTarget above, allowSelectedAlias has no effect on the result.
    registry.add<std::string, std::vector<std::string>, std::optional<bool>>(
        "inspect_document_target", Runs::task, {"path", "openPaths", "allowSelectedAlias"},
        [](std::string path, std::vector<std::string> open_paths, std::optional<bool>) {
            auto inspected = inspect_document_target(path, open_paths);
            if (!inspected) return Answer::message(inspected.error());
            return Answer::ok(to_json(*inspected));
        });
    // Judged by the selections, not the grants: a path picked through pick_open_path is recorded
    // for the document commands, while this one and read_picture_file look at what
    // pick_attachment_paths was handed.
    registry.add<std::string>("read_attachment_file", Runs::task, {"path"},
                              [&selections = s.selections](std::string path) {
                                  auto frame = read_attachment_file(selections, path);
                                  if (!frame) return Answer::message(frame.error());
                                  return Answer::raw(std::move(*frame));
                              });
    registry.add<std::string>("read_picture_file", Runs::task, {"path"},
                              [&selections = s.selections](std::string path) {
                                  auto bytes = read_picture_file(selections, path);
                                  if (!bytes) return Answer::message(bytes.error());
                                  return Answer::raw(std::move(*bytes));
                              });

    registry.add0("pick_open_paths", Runs::task, [&dialogs = s.dialogs, &grants = s.grants] {
        // The stop token is fetched inside the handler, when the command runs, so it belongs to
        // this call and not to the registration.
        auto paths = pick_open_paths(dialogs, grants, core::current_stop_token());
        if (!paths) return Answer::message(paths.error());
        return Answer::ok(*paths);
    });
    registry.add0("pick_open_path", Runs::task, [&dialogs = s.dialogs, &grants = s.grants] {
        auto path = pick_open_path(dialogs, grants, core::current_stop_token());
        if (!path) return Answer::message(path.error());
        // Three outcomes: a failure was answered above, no chosen path becomes null, and a path
        // becomes a string. The first star opens the expected, the second the optional inside it.
        return Answer::ok(*path ? core::Json(**path) : core::Json(nullptr));
    });
    registry.add0("pick_folder", Runs::task, [&dialogs = s.dialogs, &grants = s.grants] {
        auto path = pick_folder(dialogs, grants, core::current_stop_token());
        if (!path) return Answer::message(path.error());
        return Answer::ok(*path ? core::Json(**path) : core::Json(nullptr));
    });
    // The page gets the raw frame at once instead of a path. Neither grants nor selections are
    // handed over, so there is no path to read with a later command.
    registry.add<std::string, std::vector<std::string>>(
        "pick_data_file", Runs::task, {"label", "extensions"},
        [&dialogs = s.dialogs](std::string label, std::vector<std::string> extensions) {
            auto frame = pick_data_file(dialogs, label, extensions, core::current_stop_token());
            if (!frame) return Answer::message(frame.error());
            return Answer::raw(std::move(*frame));
        });
    // Each element of filters goes through the decoder at the top of this file, so [["Text",
    // "txt"], ["Page", "html"]] arrives as two formats.
    registry.add<std::string, std::vector<platform::SaveFormat>, std::optional<bool>,
                 std::optional<std::string>>(
        "pick_save_path", Runs::task, {"defaultName", "filters", "popup", "selected"},
        [&dialogs = s.dialogs, &grants = s.grants](
            std::string name, std::vector<platform::SaveFormat> formats, std::optional<bool> popup,
            std::optional<std::string> selected) {
            // A missing popup counts as false, while selected is passed on still optional, leaving
            // the picker to tell a missing value from an empty one.
            auto pick = pick_save_path(dialogs, grants, name, formats, popup.value_or(false),
                                       selected, core::current_stop_token());
            if (!pick) return Answer::message(pick.error());
            return Answer::ok(*pick ? to_json(**pick) : core::Json(nullptr));
        });
    registry.add0(
        "pick_attachment_paths", Runs::task, [&dialogs = s.dialogs, &selections = s.selections] {
            auto picked = pick_attachment_paths(dialogs, selections, core::current_stop_token());
            if (!picked) return Answer::message(picked.error());
            // Unlike the single-path pickers, this has no null case: whatever was picked is
            // converted as it stands.
            return Answer::ok(to_json(*picked));
        });
}

}  // namespace file_io
