/*
 * Gives tests their files: a scratch folder tied to an object's life, awkward things planted at a
 * path, and text read back whole or cut into lines. Failures come back as an empty string or
 * false, so a test has to check for them.
 */
#include "testing/support.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/fs.hpp"

namespace corvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place. On failure `path_` stays empty, and the
  // destructor then removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadWhole(const std::string& path) { return fs::ReadFile(path).value_or(""); }

const char* HostileName(Hostile h) {
  switch (h) {
    case Hostile::kFifo: return "a pipe";
    case Hostile::kLinkToDevZero: return "a link to /dev/zero";
    case Hostile::kFolder: return "a folder";
    case Hostile::kOversized: return "a file over 64 KiB";
    case Hostile::kDanglingLink: return "a dangling link";
  }
  return "?";
}

bool PlantHostile(const std::string& path, Hostile h) {
  switch (h) {
    case Hostile::kFifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Hostile::kLinkToDevZero: return ::symlink("/dev/zero", path.c_str()) == 0;
    case Hostile::kFolder: return ::mkdir(path.c_str(), 0700) == 0;
    case Hostile::kOversized: return fs::WriteWhole(path, std::string(fs::kSmallFileLimit + 1, 'a')).has_value();
    case Hostile::kDanglingLink: return ::symlink((path + ".nowhere").c_str(), path.c_str()) == 0;
  }
  return false;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", as nothing is left after the last line
  // feed.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string Vectors() {
  const char* dir = std::getenv("CORVANE_SOURCE_DIR");
  // A variable set to nothing counts as unset.
  const std::string root = dir != nullptr && *dir != '\0' ? dir : CORVANE_DEFAULT_SOURCE_DIR;
  return fs::ReadFile(root + "/tests/vectors/signed-forms.json").value_or("");
}

}  // namespace corvane::testing
