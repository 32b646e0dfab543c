// Links in documents and linked pictures. Documents carry web and mail
// addresses, paths of local files and pictures linked by path; the page can
// open none of these itself, so this module does, behind a gate for each:
//   - an address opens only when its scheme is one the caller allows and it
//     carries no user name or password (mail addresses: only the keys cc,
//     bcc, body and subject);
//   - a local file opens only when it is an ordinary document-like file, not
//     a program, script, installer, desktop launcher or shortcut;
//   - a linked picture is read only when it is a regular picture file of at
//     most 50 MiB whose first bytes show a known picture format.
// These gates are the only check: the granted paths and file selections are
// not consulted (a link in a document is the user's own doing).
//
// File checks are made on the file actually opened (a descriptor), never on
// a name that could be swapped for another file between check and use; a
// FIFO or device is refused without blocking.
//
// Threads: the checks and reads block on the file system; opening runs the
// system opener on the blocking pool while the caller waits; the pickers
// wait for the user. Never call from the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "file_io/io_error.hpp"
#include "ipc/answer_bytes.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"

namespace links {

using core::Result;
using core::Status;

inline constexpr std::string_view kRefusedAddressText = "열 수 없는 주소입니다";
inline constexpr std::string_view kRefusedMailText = "열 수 없는 메일 주소입니다";
inline constexpr std::string_view kRelativePathText = "파일 경로를 확인해 주세요";
inline constexpr std::string_view kFileNotFoundText = "연결한 파일을 찾을 수 없습니다";
inline constexpr std::string_view kProgramText =
    "프로그램이나 스크립트 파일은 링크로 열 수 없습니다";
inline constexpr std::string_view kPictureNotFoundText = "연결한 그림을 찾을 수 없습니다";
inline constexpr std::string_view kPictureDeniedText = "연결한 그림을 읽을 권한이 없습니다";
inline constexpr std::string_view kNotPictureText = "그림 파일만 연결 그림으로 읽을 수 있습니다";
inline constexpr std::string_view kPictureFilterName = "그림 파일";

// What the page's hyperlinks may open, and what browser sign-ins may.
inline constexpr std::array<std::string_view, 3> kHyperlinkSchemes = {"http", "https", "mailto"};
inline constexpr std::array<std::string_view, 2> kBrowserSchemes = {"http", "https"};
inline constexpr std::array<std::string_view, 4> kMailKeys = {"cc", "bcc", "body", "subject"};

inline constexpr std::array<std::string_view, 9> kPictureExtensions = {
    "png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "wmf", "emf"};
inline constexpr std::uint64_t kMaxPictureBytes = 52'428'800;

// Launch extensions never opened: programs, scripts, installers and
// shortcuts of macOS and Windows, and the Linux desktop's own launchers and
// packages (desktop entries, self-running images, installer packages, and
// the files that make a software centre install something: Flatpak and
// Snap packages and references, one-click install files, Java Web Start
// launchers).
inline constexpr std::array<std::string_view, 51> kBlockedExtensions = {
    "app",         "command",      "tool",
    "sh",          "bash",         "zsh",
    "csh",         "ksh",          "fish",
    "pl",          "py",           "rb",
    "php",         "scpt",         "scptd",
    "applescript", "workflow",     "action",
    "pkg",         "mpkg",         "jar",
    "terminal",    "webloc",       "inetloc",
    "fileloc",     "url",          "exe",
    "bat",         "cmd",          "com",
    "msi",         "ps1",          "vbs",
    "msix",        "msixbundle",   "appx",
    "appxbundle",  "appinstaller", "settingcontent-ms",
    "lnk",         "desktop",      "run",
    "appimage",    "deb",          "rpm",
    "bin",         "flatpakref",   "flatpak",
    "snap",        "ymp",          "jnlp"};

// Document extensions a file with an execute permission bit may still have
// (files copied from some file systems carry execute bits).
inline constexpr std::array<std::string_view, 28> kDocumentExtensions = {
    "hwp", "hwpx", "hwt", "hwtx", "hml", "owpml", "pdf", "txt", "rtf", "csv",
    "doc", "docx", "xls", "xlsx", "ppt", "pptx",  "odt", "ods", "odp", "png",
    "jpg", "jpeg", "gif", "bmp",  "tif", "tiff",  "wmf", "emf"};

// The parsed address when `allowed` holds its scheme and it carries no
// credentials (and, for mailto, only the allowed query keys); else the
// parser's fault or one of the two refusal texts.
Result<core::Url> checked_url(std::string_view address, std::span<const std::string_view> allowed);

// Checks the address, then hands its normalised form to `opener` on
// `blocking` and waits. This is also how browser sign-ins open their pages
// (with kBrowserSchemes).
Status open(std::string_view address, std::span<const std::string_view> allowed,
            platform::Opener& opener, core::TaskPool& blocking, std::stop_token stop);

// The extension the desktop would launch by: the final component with
// trailing periods and blanks removed, the part after its last '.', lowered
// in ASCII; "" when there is none.
std::string launch_extension(const std::filesystem::path& path);

// Checks a linked file and answers the path of the file that was checked
// (links resolved), which is what must be opened.
Result<std::filesystem::path> openable_file(const std::filesystem::path& path);

// openable_file, then the opener's open-a-file on the checked file, both on
// `blocking`; the caller waits.
Status open_file(const std::filesystem::path& path, platform::Opener& opener,
                 core::TaskPool& blocking, std::stop_token stop);

// The picture's bytes. Kinds: InvalidInput for a relative path, another
// extension, a non-regular or too large file and bytes of no known picture
// format; otherwise the system's error.
file_io::IoResult<ipc::AnswerBytes> read_picture(const std::filesystem::path& path);
// Whether the bytes begin like a PNG, JPEG, GIF, BMP, TIFF, WMF or EMF file.
bool picture_bytes(std::span<const std::uint8_t> bytes);
// The page's text for a read_picture failure.
std::string picture_error_text(const file_io::IoError& error);

// The single-file dialogs; nullopt when cancelled. Nothing is granted.
Result<std::optional<std::string>> pick_link_file(platform::Dialogs& dialogs, std::stop_token stop);
Result<std::optional<std::string>> pick_linked_picture_file(platform::Dialogs& dialogs,
                                                            std::stop_token stop);

struct Services {
    core::TaskPool& blocking;
    platform::Opener& opener;
    platform::Dialogs& dialogs;
};

// open_hyperlink, open_hyperlink_file, read_linked_picture, pick_link_file
// and pick_linked_picture_file, each as a task. `services` must outlive the
// registry's tasks.
void register_commands(ipc::Registry& registry, Services services);

}  // namespace links
