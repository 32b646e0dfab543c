/*
 * Turns what a platform dialog answers into paths or bytes for the page. The path pickers share
 * one order: the dialog answers, its items become paths, usable_names checks them all, and only
 * then is anything granted or added to a selection. An item that cannot be converted therefore
 * stops the pick before it leaves a trace. pick_data_file takes the same steps but ends by framing
 * the file instead of granting it. No state is kept here; what a pick leaves behind lives in the
 * GrantedPaths or FileSelections passed in.
 */
#include "file_io/pickers.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/encoding.hpp"
#include "core/json_record.hpp"
#include "core/path_parts.hpp"
#include "file_io/frames.hpp"
#include "file_io/io_error.hpp"
#include "file_io/policy.hpp"
#include "file_io/save_formats.hpp"

namespace file_io {
namespace {

constexpr std::string_view kNotAPathText = "URL is not a valid path";

// Folds only A to Z, so the answer does not depend on the locale and bytes outside ASCII must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
    std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(uri.substr(0, colon), "file"))
        return std::nullopt;
    std::string_view rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?#");
        std::string_view host = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
        if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
        rest.remove_prefix(host.size());
    }
    // The query and fragment are cut before decoding; the other way round, a name holding an
    // encoded "%3F" or "%23" would be cut at its own character.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.starts_with('/')) return std::nullopt;
    return core::percent_decode(rest);
}

// The page gets paths as text and names them back in later commands; a name
// that is not UTF-8 cannot make that round trip, so such a pick is refused
// before anything is granted rather than failing at the next read.
Status usable_names(std::span<const std::filesystem::path> paths) {
    // One bad name refuses the whole pick; an empty list passes.
    for (const auto& path : paths)
        if (!core::is_valid_utf8(path.native()))
            return core::fail(core::Error::Kind::invalid, std::string(kUnusableNameText));
    return {};
}

namespace jrec = core::json_record;

// Only answered.
const jrec::Table<SavePick> kSavePick{
    "struct SavePick",
    {jrec::field<&SavePick::path>("path"),
     jrec::field<&SavePick::extension>("extension", jrec::Presence::defaulted)}};
const jrec::Table<PickedAttachment> kPickedAttachment{
    "struct PickedAttachment",
    {jrec::field<&PickedAttachment::name>("name"), jrec::field<&PickedAttachment::path>("path")}};

}  // namespace

Result<std::filesystem::path> chosen_path(const platform::ChosenItem& item) {
    // A plain path is not percent-decoded, so a file really named "50%20.hwp" keeps its name.
    if (!item.is_uri) return std::filesystem::path(item.value);
    auto path = file_uri_path(item.value);
    if (!path) return core::fail(core::Error::Kind::invalid, std::string(kNotAPathText));
    return std::filesystem::path(std::move(*path));
}

Result<std::vector<std::string>> pick_open_paths(platform::Dialogs& dialogs, GrantedPaths& grants,
                                                 std::stop_token stop) {
    platform::FileFilter filter{std::string(kDocumentFilterName), {}};
    for (auto ext : OPEN_EXTENSIONS.get()) filter.extensions.emplace_back(ext);
    auto items = dialogs.open_files({{filter}, {}}, stop);
    std::vector<std::filesystem::path> paths;
    for (const auto& item : items) {
        auto path = chosen_path(item);
        // Granting waits until this loop is over: if the third of three items fails here, the
        // first two are not granted either.
        if (!path) return std::unexpected(std::move(path.error()));
        paths.push_back(std::move(*path));
    }
    if (auto usable = usable_names(paths); !usable) return std::unexpected(usable.error());
    grants.grant_files(paths);
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.native());
    return out;
}

Result<std::optional<std::string>> pick_open_path(platform::Dialogs& dialogs, GrantedPaths& grants,
                                                  std::stop_token stop) {
    platform::FileFilter filter{std::string(kDocumentFilterName), {}};
    for (auto ext : FILE_POLICY->document_extensions) filter.extensions.emplace_back(ext);
    auto item = dialogs.open_file({{filter}, {}}, stop);
    // A success holding an empty optional, so the caller can tell a cancelled dialog from a failed
    // pick.
    if (!item) return std::optional<std::string>();
    auto path = chosen_path(*item);
    if (!path) return std::unexpected(std::move(path.error()));
    // Views the single path as a span of one, so the check for many paths serves here without a
    // copy.
    if (auto usable = usable_names({&*path, 1}); !usable) return std::unexpected(usable.error());
    grants.grant_files({*path});
    return std::optional<std::string>(path->native());
}

Result<std::optional<std::string>> pick_folder(platform::Dialogs& dialogs, GrantedPaths& grants,
                                               std::stop_token stop) {
    auto item = dialogs.choose_folder({}, stop);
    if (!item) return std::optional<std::string>();
    auto path = chosen_path(*item);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto usable = usable_names({&*path, 1}); !usable) return std::unexpected(usable.error());
    grants.grant_folder(*path);
    return std::optional<std::string>(path->native());
}

Result<ipc::AnswerBytes> pick_data_file(platform::Dialogs& dialogs, const std::string& label,
                                        const std::vector<std::string>& extensions,
                                        std::stop_token stop) {
    auto item = dialogs.open_file({{{label, extensions}}, {}}, stop);
    if (!item) return ipc::AnswerBytes();
    auto path = chosen_path(*item);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto usable = usable_names({&*path, 1}); !usable) return std::unexpected(usable.error());
    struct stat st {};
    // c_str() ends at the first NUL, so without this test stat would look at a shorter name than
    // the one chosen.
    if (path->native().find('\0') != std::string::npos)
        return fail_plain(IoError::of_kind(ErrorKind::InvalidInput));
    if (::stat(path->c_str(), &st) != 0) return fail_plain(IoError::os(errno));
    // The limit is inclusive: 52,428,800 bytes pass and 52,428,801 are refused. Testing the size
    // first means an oversized file is turned away before frame_document is called.
    if (static_cast<std::uint64_t>(st.st_size) > kDataFileBytes)
        return core::fail(core::Error::Kind::too_large,
                          label + " 파일은 50MB까지 읽을 수 있습니다");
    return frame_document(*path, std::nullopt, nullptr);
}

core::Json to_json(const SavePick& pick) {
    return kSavePick.write(pick);
}

Result<std::optional<SavePick>> pick_save_path(platform::Dialogs& dialogs, GrantedPaths& grants,
                                               const std::string& default_name,
                                               const std::vector<platform::SaveFormat>& formats,
                                               bool popup,
                                               const std::optional<std::string>& selected,
                                               std::stop_token stop) {
    std::size_t index = selected_format(formats, selected);
    std::filesystem::path chosen;
    std::optional<std::string> route_extension;
    if (popup && !formats.empty()) {
        platform::SavePanelRequest request{default_name, formats, index, {}};
        for (std::size_t i = 0; i < formats.size(); ++i)
            request.types.push_back(popup_types(formats, i));
        // The reply has three layers: the outer is empty when the panel ended without answering,
        // the middle carries an error, and the innermost is empty when nothing was chosen. They
        // must be opened in this order.
        auto reply = dialogs.save_panel(request, stop);
        // A panel that ended without answering counts as nothing chosen.
        if (!reply) return std::optional<SavePick>();
        if (!*reply) return std::unexpected(std::move(reply->error()));
        if (!**reply) return std::optional<SavePick>();
        chosen = (**reply)->path;
        route_extension = (**reply)->extension;
    } else {
        platform::DialogRequest request;
        request.proposed_name = default_name;
        // The selected format's filter goes first and the others follow in list order: for pdf,
        // png, svg with index 1 the filters are png, pdf, svg. The index is used unchecked here,
        // so selected_format must answer one inside a non-empty list.
        if (!formats.empty())
            request.filters.push_back({formats[index].label, {formats[index].extension}});
        for (std::size_t i = 0; i < formats.size(); ++i)
            if (i != index) request.filters.push_back({formats[i].label, {formats[i].extension}});
        auto item = dialogs.save_file(request, stop);
        if (!item) return std::optional<SavePick>();
        auto path = chosen_path(*item);
        if (!path) return std::unexpected(std::move(path.error()));
        chosen = std::move(*path);
    }
    if (auto usable = usable_names({&chosen, 1}); !usable) return std::unexpected(usable.error());

    // The pop-up's extension wins, else that of the format at `index`; with no formats there is
    // none and `second` stays equal to `chosen`.
    std::optional<std::string> ext = route_extension;
    if (!ext && index < formats.size()) ext = formats[index].extension;
    std::filesystem::path second = chosen;
    // The extension is appended as text, not swapped for an existing one: "/d/report.v2" with
    // "hwp" gives "/d/report.v2.hwp". This must match the name the page builds, or its later write
    // would lack a grant. "*" stands for no particular extension and adds nothing.
    if (ext && *ext != "*") second = chosen.native() + "." + *ext;
    const auto pictures = std::span<const std::string_view>(kPicturePageExtensions);
    // Both spellings are tested on their own, since a bare name may count as a picture only once
    // its extension is added.
    if (has_extension(chosen, pictures)) grants.grant_picture_pages(chosen);
    if (has_extension(second, pictures)) grants.grant_picture_pages(second);
    grants.grant_files({chosen, second});
    // The path goes back as chosen, without the appended extension. The extension is filled only
    // from the pop-up, even when a format's own one was used for the grants above.
    return std::optional<SavePick>(SavePick{chosen.native(), route_extension});
}

core::Json to_json(const std::vector<PickedAttachment>& picked) {
    // Starts as an array so that an empty pick is written as [] and not as null.
    core::Json out = core::Json::array();
    for (const auto& item : picked) out.push_back(kPickedAttachment.write(item));
    return out;
}

Result<std::vector<PickedAttachment>> pick_attachment_paths(platform::Dialogs& dialogs,
                                                            FileSelections& selections,
                                                            std::stop_token stop) {
    const std::vector<std::string> kinds(ATTACHMENT_EXTENSIONS->begin(),
                                         ATTACHMENT_EXTENSIONS->end());
    auto reply = dialogs.attachment_panel(kinds, stop);
    // Unlike the save panel, where a missing reply counts as cancelled, here it is an error.
    if (!reply) return core::fail("파일 선택창이 예기치 않게 닫혔습니다.");
    if (!*reply) return std::unexpected(std::move(reply->error()));
    // The panel's filter only narrows what the user sees: a name typed into
    // the location field passes it. What is not an attachment kind is no
    // pick at all.
    std::vector<std::filesystem::path> paths;
    for (auto& path : **reply)
        if (has_extension(path, ATTACHMENT_EXTENSIONS)) paths.push_back(std::move(path));
    // Runs after the extension filter, so an unusable name on a file that was dropped anyway does
    // not fail the pick.
    if (auto usable = usable_names(paths); !usable) return std::unexpected(usable.error());
    selections.picked.add(paths);
    std::vector<PickedAttachment> out;
    for (const auto& path : paths) {
        auto name = core::file_name(path);
        if (!name) return core::fail("파일 이름을 읽을 수 없습니다.");
        out.push_back({*name, path.native()});
    }
    return out;
}

}  // namespace file_io
