// A fresh folder under $TMPDIR, removed with everything in it at scope end.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace testing_support {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The names in `dir` (dot-names included), not those below it.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Every path below `root`, relative to it, with the file's content, the
// link's target ("-> target") or "<dir>": compared before and after, it shows
// that nothing in the tree was touched.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace testing_support
