/*
 * Answers path requests from the page in two ways: it maps a numbered base folder to a real one,
 * and it does arithmetic on "/"-separated text. normalize, join and resolve go through fold, which
 * rewrites the whole text, while dirname and basename work on the parts that components_of splits
 * off, and extname builds on basename. Folder lookups ask GLib, the environment or the program's
 * own link and leave an empty optional when there is no answer. Failures travel as core::Result
 * and turn into message answers only in the handlers registered at the end.
 */
#include "shell_facilities/path.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include "config/paths.hpp"
#include "ipc/dispatcher.hpp"

namespace shell_facilities {
namespace fs = std::filesystem;
namespace {

// Splits at each "/" and keeps empty pieces, so "a//b/" gives "a", "", "b", "" and an empty path
// gives one empty piece. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing slash still yields its last empty piece;
    // find and substr both accept that position.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Folds "." and ".." away; ".." that climbs above the start is kept when
// `above_root` allows it (relative paths) and dropped otherwise.
std::string fold(std::string_view path, bool above_root) {
    std::vector<std::string_view> stack;
    for (std::string_view s : segments(path)) {
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            // A ".." cancels only a real name. With above_root, "a/../../b" drops "a", then keeps
            // the second ".." and gives "../b"; a kept ".." is not cancelled by the next one, so
            // "../.." stays whole.
            if (!stack.empty() && stack.back() != "..")
                stack.pop_back();
            else if (above_root)
                stack.push_back(s);
            continue;
        }
        stack.push_back(s);
    }
    std::string out;
    for (std::string_view s : stack) {
        if (!out.empty()) out += '/';
        out += s;
    }
    // Carries neither a leading nor a trailing slash and may be empty; callers put back the root,
    // the "." or the trailing slash.
    return out;
}

// A path's components as the page's platform library takes them: a root, a
// leading "." kept, inner "." and empty parts dropped.
struct Components {
    bool root = false;
    bool leading_dot = false;
    // Views into the text given to components_of, valid only as long as that text.
    std::vector<std::string_view> parts;  // ".." kept
};

Components components_of(std::string_view path) {
    Components c;
    c.root = path.starts_with('/');
    auto segs = segments(path);
    // Only the first piece counts, and only without a root: "./a" sets this, "/./a" and "a/./b" do
    // not.
    c.leading_dot = !c.root && !segs.empty() && segs[0] == ".";
    for (std::string_view s : segs)
        if (!s.empty() && s != ".") c.parts.push_back(s);
    return c;
}

// Gives an empty view when the variable is unset, empty or not an absolute path, since the XDG
// rules have relative values ignored. The view points into the environment itself, not a copy.
std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v == '/' ? v : std::string_view();
}

// GLib returns null for a folder the user's setup does not name, and it keeps ownership of the
// string, so the text is copied into the path and never freed here.
std::optional<fs::path> special(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return std::nullopt;
    return fs::path(dir);
}

}  // namespace

std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    bool absolute = path.starts_with('/');
    bool trailing = path.ends_with('/');
    std::string out = fold(path, !absolute);
    // Everything folded away: "/.." gives "/", "a/.." gives "." and "a/../" gives "./".
    if (out.empty()) {
        if (absolute) return "/";
        return trailing ? "./" : ".";
    }
    if (trailing) out += '/';
    return absolute ? "/" + out : out;
}

// Empty pieces are skipped, so they add no slash. A later piece with a leading slash does not
// restart the path: "a" and "/b" become "a//b", then "a/b".
std::string join(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& p : paths) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return joined.empty() ? "." : normalize(joined);
}

std::string resolve(const std::vector<std::string>& paths, const fs::path& cwd) {
    std::string resolved;
    bool absolute = false;
    // Walks from the last piece to the first and stops at the first absolute one; index 0 stands
    // for cwd, used only if no piece is absolute. For "/a", "b", "../c" the text grows to
    // "/a/b/../c/" and folds to "/a/c".
    for (std::size_t i = paths.size() + 1; i-- > 0 && !absolute;) {
        std::string part = i > 0 ? paths[i - 1] : cwd.string();
        if (part.empty()) continue;
        resolved = part + "/" + resolved;
        absolute = part.starts_with('/');
    }
    // If cwd is empty and no piece is absolute, the result stays relative and keeps its leading
    // ".." parts.
    std::string folded = fold(resolved, !absolute);
    if (absolute) return "/" + folded;
    return folded.empty() ? "." : folded;
}

core::Result<std::string> dirname(std::string_view path) {
    Components c = components_of(path);
    if (c.parts.empty()) {
        // Only a root, a lone ".", or nothing: "." has an empty parent.
        if (c.leading_dot) return std::string();
        return core::fail("the path has no parent folder");
    }
    c.parts.pop_back();
    // Starts from the root or the leading ".", so "/a" gives "/", "./a" gives "." and a bare "a"
    // gives an empty text.
    std::string out = c.root ? "/" : (c.leading_dot ? "." : "");
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        // The root already ends in a slash; without this test "/a/b" would give "//a".
        if (!out.empty() && out != "/") out += '/';
        out += c.parts[i];
    }
    return out;
}

core::Result<std::string> basename(std::string_view path, const std::optional<std::string>& ext) {
    Components c = components_of(path);
    if (c.parts.empty() || c.parts.back() == "..") return core::fail("the path has no file name");
    std::string name(c.parts.back());
    // The extension is matched as a plain suffix, dot included: "a.txt" loses ".txt" to give "a",
    // but with "txt" it gives "a.".
    if (ext && !ext->empty() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
    return name;
}

core::Result<std::string> extname(std::string_view path) {
    auto name = basename(path, std::nullopt);
    if (!name) return core::fail("the path has no extension");
    std::size_t dot = name->rfind('.');
    // A dot in first place marks a hidden file, not an extension, so ".profile" fails. "a.tar.gz"
    // gives "gz", without the dot, and "a." gives an empty text.
    if (dot == std::string::npos || dot == 0) return core::fail("the path has no extension");
    return name->substr(dot + 1);
}

core::Result<fs::path> base_directory(BaseDirectory which, std::string_view identifier) {
    // Stays empty when a case finds no folder; the check after the switch turns that into the
    // error.
    std::optional<fs::path> dir;
    const fs::path home = g_get_home_dir();
    const fs::path data = g_get_user_data_dir();
    const fs::path cache = g_get_user_cache_dir();
    const fs::path config = g_get_user_config_dir();
    switch (which) {
        case BaseDirectory::audio:
            dir = special(G_USER_DIRECTORY_MUSIC);
            break;
        case BaseDirectory::cache:
            dir = cache;
            break;
        case BaseDirectory::config:
            dir = config;
            break;
        case BaseDirectory::data:
        case BaseDirectory::local_data:
            dir = data;
            break;
        case BaseDirectory::document:
            dir = special(G_USER_DIRECTORY_DOCUMENTS);
            break;
        case BaseDirectory::download:
            dir = special(G_USER_DIRECTORY_DOWNLOAD);
            break;
        case BaseDirectory::picture:
            dir = special(G_USER_DIRECTORY_PICTURES);
            break;
        case BaseDirectory::public_share:
            dir = special(G_USER_DIRECTORY_PUBLIC_SHARE);
            break;
        case BaseDirectory::video:
            dir = special(G_USER_DIRECTORY_VIDEOS);
            break;
        case BaseDirectory::resource: {
            std::error_code ec;
            // On Linux this link names the running executable, so the resource folder is the one
            // that holds the program.
            fs::path exe = fs::read_symlink("/proc/self/exe", ec);
            if (!ec) dir = exe.parent_path();
            break;
        }
        case BaseDirectory::temp:
            dir = fs::temp_directory_path();
            break;
        case BaseDirectory::app_config:
            dir = config / identifier;
            break;
        case BaseDirectory::app_data:
        case BaseDirectory::app_local_data: {
            // The same folder every store of the program uses.
            auto app = config::default_data_dir(identifier);
            if (app) dir = *app;
            break;
        }
        case BaseDirectory::app_cache:
            dir = cache / identifier;
            break;
        case BaseDirectory::app_log:
            dir = data / identifier / "logs";
            break;
        case BaseDirectory::desktop:
            dir = special(G_USER_DIRECTORY_DESKTOP);
            break;
        case BaseDirectory::executable:
            // XDG_BIN_HOME counts only when absolute; otherwise the folder is ".local/bin" under
            // the home folder.
            dir = !env("XDG_BIN_HOME").empty() ? fs::path(env("XDG_BIN_HOME"))
                                               : home / ".local" / "bin";
            break;
        case BaseDirectory::font:
            dir = data / "fonts";
            break;
        case BaseDirectory::home:
            dir = home;
            break;
        case BaseDirectory::runtime:
            // There is no fallback here: without an absolute XDG_RUNTIME_DIR the request fails.
            if (!env("XDG_RUNTIME_DIR").empty()) dir = fs::path(env("XDG_RUNTIME_DIR"));
            break;
        case BaseDirectory::templates:
            dir = special(G_USER_DIRECTORY_TEMPLATES);
            break;
    }
    if (!dir || dir->empty()) return core::fail("unknown path");
    return *dir;
}

void register_path_facility(ipc::Registry& registry, std::string identifier) {
    using ipc::Answer;
    using ipc::Runs;
    // Shared by the handlers whose functions can fail: a value becomes an ok answer, an error its
    // message text.
    auto answer = [](core::Result<std::string> r) {
        return r ? Answer::ok(std::move(*r)) : Answer::message(r.error().message);
    };
    registry.add<std::uint16_t, std::optional<std::string>>(
        "plugin:path|resolve_directory", Runs::sync, {"directory", "path"},
        [identifier](std::uint16_t directory, std::optional<std::string> path) {
            // The range matches the first and last BaseDirectory values, audio = 1 and templates =
            // 23, so it must change along with the enum.
            if (directory < 1 || directory > 23)
                return Answer::message("unknown base directory " + std::to_string(directory));
            auto base = base_directory(static_cast<BaseDirectory>(directory), identifier);
            if (!base) return Answer::message(base.error().message);
            // An absent or empty path returns the folder as it is, because appending an empty path
            // would add a trailing slash.
            return Answer::ok(path && !path->empty() ? (*base / *path).string() : base->string());
        });
    registry.add<std::vector<std::string>>("plugin:path|resolve", Runs::sync, {"paths"},
                                           [](std::vector<std::string> paths) {
                                               std::error_code ec;
                                               // The error_code form does not throw; on failure cwd
                                               // is empty and resolve skips it.
                                               fs::path cwd = fs::current_path(ec);
                                               return Answer::ok(resolve(paths, cwd));
                                           });
    registry.add<std::string>("plugin:path|normalize", Runs::sync, {"path"},
                              [](std::string path) { return Answer::ok(normalize(path)); });
    registry.add<std::vector<std::string>>(
        "plugin:path|join", Runs::sync, {"paths"},
        [](std::vector<std::string> paths) { return Answer::ok(join(paths)); });
    registry.add<std::string>("plugin:path|dirname", Runs::sync, {"path"},
                              [answer](std::string path) { return answer(dirname(path)); });
    registry.add<std::string>("plugin:path|extname", Runs::sync, {"path"},
                              [answer](std::string path) { return answer(extname(path)); });
    registry.add<std::string, std::optional<std::string>>(
        "plugin:path|basename", Runs::sync, {"path", "ext"},
        [answer](std::string path, std::optional<std::string> ext) {
            return answer(basename(path, ext));
        });
    registry.add<std::string>("plugin:path|is_absolute", Runs::sync, {"path"},
                              [](std::string path) { return Answer::ok(path.starts_with('/')); });
}

}  // namespace shell_facilities
