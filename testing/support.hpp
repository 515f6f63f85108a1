// What many of the agent's tests need: a scratch folder that goes away with the test, whole-file
// reads, and the signed-form vectors. For tests only; not part of the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. `path()` is empty when the folder could not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file at `path`, or "" when it cannot be read.
std::string ReadWhole(const std::string& path);

// What a hostile neighbour may put in the place of a file the agent reads at start.
enum class Hostile { kFifo, kLinkToDevZero, kFolder, kOversized, kDanglingLink };
inline constexpr Hostile kHostileFiles[] = {Hostile::kFifo, Hostile::kLinkToDevZero, Hostile::kFolder,
                                            Hostile::kOversized, Hostile::kDanglingLink};
// "a pipe", "a link to /dev/zero", "a folder", "a file over 64 KiB", "a dangling link".
const char* HostileName(Hostile h);
// Puts `h` at `path`, where nothing may stand yet; a pipe has no writer, so a reader that waits
// for one waits for ever. False when it could not be made.
bool PlantHostile(const std::string& path, Hostile h);

// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(std::string_view text);

// The text of the signed-form test vectors made by an independent implementation
// (tests/vectors/signed-forms.json in the source tree: found through CORVANE_SOURCE_DIR, which
// CTest sets, or the source folder this was built from). Empty when it cannot be read.
std::string Vectors();

}  // namespace corvane::testing
