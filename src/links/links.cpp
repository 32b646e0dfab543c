/*
 * Serves the page commands that open addresses and files through the platform opener, read a
 * linked picture's bytes, and let the user pick a file. An address or file is checked before the
 * opener sees it, and the opener is given the checked form, not the page's own text. Opener calls
 * and the checks on files to open run on the blocking pool, while pictures are read and dialogs
 * shown in the command's own task. register_commands at the end ties these functions to command
 * names and turns their results into answers.
 */
#include "links/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/path_parts.hpp"
#include "core/unique_fd.hpp"
#include "file_io/pickers.hpp"
#include "file_io/policy.hpp"
#include "file_io/read_file.hpp"

namespace links {
namespace {

namespace fs = std::filesystem;
using file_io::ErrorKind;
using file_io::IoError;

// Compares exactly, case included, so extensions and mail keys go through ascii_lowered first.
bool contains(std::span<const std::string_view> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The path of the file behind a descriptor, as the kernel resolved it when
// it was opened.
std::optional<fs::path> descriptor_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error and adds no NUL. A result that fills the whole
    // buffer may have been cut, so it counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return fs::path(std::move(target));
}

// The opener's answer from the blocking pool; a task that gave none
// (cancelled, failed or dropped) is told to the page as cancelled.
template <class Answer>
Status opened(Answer answer) {
    if (!answer) return core::fail(core::Error::Kind::cancelled, "the opening task was cancelled");
    return std::move(*answer);
}

Result<std::optional<std::string>> pick_one(platform::Dialogs& dialogs,
                                            const platform::DialogRequest& request,
                                            std::stop_token stop) {
    auto item = dialogs.open_file(request, stop);
    // No item is a success without a path, which reaches the page as null. Only an item whose path
    // cannot be had is an error.
    if (!item) return std::optional<std::string>();
    auto path = file_io::chosen_path(*item);
    if (!path) return std::unexpected(std::move(path.error()));
    return std::optional<std::string>(core::utf8_lossy(path->native()));
}

}  // namespace

Result<core::Url> checked_url(std::string_view address, std::span<const std::string_view> allowed) {
    auto url = core::parse_url(address);
    if (!url) return std::unexpected(std::move(url.error()));
    // An allowed scheme is not enough: an address that carries a user name or password is refused
    // too.
    if (!contains(allowed, url->scheme) || !url->username.empty() || !url->password.empty())
        return core::fail(std::string(kRefusedAddressText));
    if (url->scheme == "mailto") {
        // One key outside the list refuses the whole address. Keys are lowered first, so "Subject"
        // is looked up as "subject".
        for (const auto& [key, value] : core::form_pairs(url->query.value_or(""))) {
            if (!contains(kMailKeys, ascii_lowered(key)))
                return core::fail(std::string(kRefusedMailText));
        }
    }
    return std::move(*url);
}

Status open(std::string_view address, std::span<const std::string_view> allowed,
            platform::Opener& opener, core::TaskPool& blocking, std::stop_token stop) {
    auto url = checked_url(address, allowed);
    if (!url) return std::unexpected(std::move(url.error()));
    // The opener gets the address as written back from the parsed URL, so it acts on what was
    // checked. `opener` is captured by reference and must outlive the pool task.
    return opened(
        core::on_blocking(blocking, stop, [&opener, href = url->href()](std::stop_token task_stop) {
            return opener.open_url(href, task_stop);
        }));
}

// Gives the lowered text after the last dot, once trailing dots and spaces are dropped:
// "Setup.EXE. ." gives "exe", "a.tar.gz" gives "gz" and ".profile" gives "profile". A name without
// a dot, or made only of dots and spaces, gives an empty string.
std::string launch_extension(const fs::path& path) {
    auto name = core::file_name(path);
    if (!name) return "";
    std::string text = core::utf8_lossy(*name);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    std::size_t dot = text.rfind('.');
    if (dot == std::string::npos) return "";
    return ascii_lowered(std::string_view(text).substr(dot + 1));
}

Result<fs::path> openable_file(const fs::path& path) {
    if (!path.is_absolute()) return core::fail(std::string(kRelativePathText));
    // A NUL byte would end the name the system sees early: that is no file
    // of the page's.
    if (path.native().find('\0') != std::string::npos)
        return core::fail(std::string(kFileNotFoundText));
    // O_PATH opens nothing for reading: no permission is needed and a FIFO
    // or device is not touched, yet the descriptor pins the very file whose
    // status and name are checked below.
    core::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return core::fail(std::string(kFileNotFoundText));
    struct stat st {};
    // A link count of zero means the file was deleted after it was opened. The kernel would then
    // add " (deleted)" to the path read below, which would spoil its extension.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0)
        return core::fail(std::string(kFileNotFoundText));
    auto real = descriptor_path(fd.get());
    if (!real) return core::fail(std::string(kFileNotFoundText));

    // Both names are judged, because a symlink can hide what it leads to: "notes.pdf" pointing at
    // "tool.sh" is tested as "pdf" and as "sh".
    std::string given_ext = launch_extension(path);
    std::string real_ext = launch_extension(*real);
    // Any one of the three execute bits counts, whether or not it applies to this user. The bit
    // alone does not refuse a file: with mode 0755 it passes this step if both extensions are on
    // the document list, and with mode 0644 the list is not consulted.
    bool executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (executable &&
        (!contains(kDocumentExtensions, given_ext) || !contains(kDocumentExtensions, real_ext)))
        return core::fail(std::string(kProgramText));
    // Refuses folders, FIFOs, sockets and devices, which O_PATH opens without complaint.
    if (!S_ISREG(st.st_mode)) return core::fail(std::string(kProgramText));
    if (contains(kBlockedExtensions, given_ext) || contains(kBlockedExtensions, real_ext))
        return core::fail(std::string(kProgramText));
    // The resolved path is returned, not the given one, so the opener gets the name whose
    // extension was tested.
    return *real;
}

Status open_file(const fs::path& path, platform::Opener& opener, core::TaskPool& blocking,
                 std::stop_token stop) {
    // The check runs in the same pool task as the opening, just before it, so slow file systems
    // hold up only that task. `path` is copied into the task.
    return opened(
        core::on_blocking(blocking, stop, [&opener, path](std::stop_token task_stop) -> Status {
            auto checked = openable_file(path);
            if (!checked) return std::unexpected(std::move(checked.error()));
            return opener.open_file(*checked, task_stop);
        }));
}

file_io::IoResult<ipc::AnswerBytes> read_picture(const fs::path& path) {
    // The one refusal for whatever is not an acceptable picture; picture_error_text words its kind
    // as "not a picture".
    const auto not_picture = std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
    if (!path.is_absolute()) return not_picture;
    if (!file_io::has_extension(path, std::span<const std::string_view>(kPictureExtensions)))
        return not_picture;
    // The shared reader refuses a FIFO or device in the picture's place;
    // every check is made on the one opened descriptor.
    auto file = file_io::RegularFile::open(path);
    if (!file) {
        // Anything but a regular file, a folder included, is no picture.
        const IoError& error = file.error();
        // Errors from the system, such as a missing file or denied access, keep their own kind so
        // that the page can be told the reason.
        if (error.os_code() && error.kind() != ErrorKind::IsADirectory)
            return std::unexpected(error);
        return not_picture;
    }
    // A file of exactly kMaxPictureBytes is still accepted.
    if (file->size() > kMaxPictureBytes) return not_picture;
    // Straight into the memory the answer goes out from, when it is lent.
    ipc::AnswerBytes bytes;
    // A file still growing may not pass the limit it was checked against.
    if (auto read = file->read_into(bytes, kMaxPictureBytes); !read) {
        if (read.error().kind() == ErrorKind::FileTooLarge) return not_picture;
        return std::unexpected(read.error());
    }
    // The extension is only a name, so the content must also start like a picture. Any known
    // signature will do, whichever listed extension the file has.
    if (!picture_bytes(bytes.view())) return not_picture;
    return bytes;
}

bool picture_bytes(std::span<const std::uint8_t> b) {
    auto starts = [&b](std::initializer_list<std::uint8_t> prefix) {
        // The length test comes first, so a file shorter than the prefix is never read past its
        // end. An empty file matches nothing.
        return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    if (starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return true;
    if (starts({0xFF, 0xD8, 0xFF})) return true;
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'}))
        return true;
    if (starts({'B', 'M'})) return true;
    if (starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A})) return true;
    if (starts({0xD7, 0xCD, 0xC6, 0x9A})) return true;
    if (starts({0x01, 0x00, 0x09, 0x00}) || starts({0x02, 0x00, 0x09, 0x00})) return true;
    // This kind needs a second mark at bytes 40 to 43, as its first four bytes alone say little.
    // The size test must stay in front of those reads.
    if (b.size() >= 44 && starts({0x01, 0x00, 0x00, 0x00}) && b[40] == 0x20 && b[41] == 0x45 &&
        b[42] == 0x4D && b[43] == 0x46)
        return true;
    return false;
}

std::string picture_error_text(const IoError& error) {
    switch (error.kind()) {
        case ErrorKind::NotFound:
            return std::string(kPictureNotFoundText);
        case ErrorKind::PermissionDenied:
            return std::string(kPictureDeniedText);
        case ErrorKind::InvalidInput:
            return std::string(kNotPictureText);
        default:
            return error.plain_text();
    }
}

Result<std::optional<std::string>> pick_link_file(platform::Dialogs& dialogs,
                                                  std::stop_token stop) {
    return pick_one(dialogs, platform::DialogRequest{}, stop);
}

Result<std::optional<std::string>> pick_linked_picture_file(platform::Dialogs& dialogs,
                                                            std::stop_token stop) {
    platform::FileFilter filter{std::string(kPictureFilterName), {}};
    // The filter uses the same list that read_picture tests. It only guides the choice:
    // read_picture checks the path again when the page asks for the bytes.
    for (std::string_view ext : kPictureExtensions) filter.extensions.emplace_back(ext);
    return pick_one(dialogs, platform::DialogRequest{{std::move(filter)}, {}}, stop);
}

// Each body keeps its own copy of `s`, but the opener, dialogs and pool in it are references, so
// they must outlive the registry and its running tasks.
void register_commands(ipc::Registry& registry, Services s) {
    using ipc::Answer;
    using ipc::Runs;
    auto done = [](const Status& result) {
        return result ? Answer::ok() : Answer::message(result.error());
    };
    registry.add<std::string>(
        "open_hyperlink", Runs::task, {"address"}, [s, done](std::string address) {
            // The stop token is fetched when the body runs, not at registration, so it belongs to
            // that call.
            return done(
                open(address, kHyperlinkSchemes, s.opener, s.blocking, core::current_stop_token()));
        });
    registry.add<std::string>(
        "open_hyperlink_file", Runs::task, {"path"}, [s, done](std::string path) {
            return done(open_file(path, s.opener, s.blocking, core::current_stop_token()));
        });
    // "ask" must be a boolean but changes nothing: nothing here asks the user.
    registry.add<std::string, bool>(
        "read_linked_picture", Runs::task, {"path", "ask"}, [](std::string path, bool) {
            auto bytes = read_picture(path);
            if (!bytes) return Answer::message(picture_error_text(bytes.error()));
            // Moving the bytes keeps them in the transport's lent memory, if they were written
            // there, and saves copying a large picture.
            return Answer::raw(std::move(*bytes));
        });
    auto picked = [](const Result<std::optional<std::string>>& path) {
        if (!path) return Answer::message(path.error());
        // The outer result tells failure from success and the inner optional tells a path from
        // none, so the page gets an error, a string or null.
        return Answer::ok(*path ? core::Json(**path) : core::Json(nullptr));
    };
    registry.add0("pick_link_file", Runs::task, [s, picked] {
        return picked(pick_link_file(s.dialogs, core::current_stop_token()));
    });
    registry.add0("pick_linked_picture_file", Runs::task, [s, picked] {
        return picked(pick_linked_picture_file(s.dialogs, core::current_stop_token()));
    });
}

}  // namespace links
