// The fonts installed on the computer, for the page: which families there
// are and under which names, and one installed face as a standalone font
// file.
//
// The catalogue of faces comes from a Source (fontconfig in the program,
// a list in tests); the choices made over it are plain functions. One
// Database per process caches the catalogue and rebuilds it on request.
//
// Threads: every call may block on the file system (a catalogue build scans
// the font folders), so commands run on the blocking pool. Database is
// thread-safe; a Catalogue handle stays valid after a rebuild replaced it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/runtime.hpp"

namespace ipc {
class Registry;
}

namespace fonts {

enum class Style { normal, italic, oblique };

struct FamilyName {
    std::string name;
    std::string language;  // "ko", "en", … as the font's naming table gives it
};

struct Face {
    // The English name first when the face has one.
    std::vector<FamilyName> families;
    Style style = Style::normal;
    int weight = 400;  // 1 to 1000: 400 regular, 700 bold
    // The file it was loaded from; empty for a face not loaded from a file.
    std::filesystem::path path;
    unsigned index = 0;  // of the face within its file
};

using Catalogue = std::vector<Face>;

// Where the catalogue comes from.
class Source {
  public:
    virtual ~Source() = default;
    // Every installed face that can be read, in a stable order.
    virtual Catalogue load() = 0;
};

// The system's fonts through fontconfig: a fresh configuration each load,
// so fonts added or removed since the last one are seen.
std::unique_ptr<Source> fontconfig_source();

class Database {
  public:
    explicit Database(std::unique_ptr<Source> source) : source_(std::move(source)) {}
    // The cached catalogue, built on first use; with `refresh` a new one is
    // always built and replaces the cache. Concurrent callers wait for a
    // build in progress and share its result.
    std::shared_ptr<const Catalogue> get(bool refresh);

  private:
    std::mutex mutex_;
    std::unique_ptr<Source> source_;
    std::shared_ptr<const Catalogue> cached_;
};

// True when the face came from a file none of whose path components is
// exactly "Subsets".
bool installed(const Face& face);

// The family groups: one per first family name, in byte order of that name;
// each holds the faces' Korean names in order, without repeats, and then
// the key itself unless it is among them already. Faces without names and
// hidden faces (first name starting with ".") are left out.
std::vector<std::vector<std::string>> family_groups(const Catalogue& catalogue);

// The face `local_font_face` serves for `name` (any letter case) and
// `bold`, or nullptr.
const Face* choose_face(const Catalogue& catalogue, std::string_view name, bool bold);

// One face of a font file as a standalone font: a collection ("ttcf") is cut
// down to face `index` with its tables copied in record order, 4-byte
// aligned, records naming the same offset and length sharing one copy; any
// other file comes back whole. Nothing for a malformed collection, among
// them one whose face's distinct tables add up to more than the file.
std::optional<core::Bytes> single_face(std::span<const std::uint8_t> data, unsigned index);

// The bytes `local_font_face` answers: the chosen face's file, mapped and cut
// down; empty when nothing can be served.
core::Bytes face_bytes(const Catalogue& catalogue, std::string_view name, bool bold);

struct Services {
    core::TaskPool& blocking;
    std::shared_ptr<Database> database;
};

// `system_font_families` {refresh} and `local_font_face` {name, bold}.
void register_commands(ipc::Registry& registry, Services services);

}  // namespace fonts
