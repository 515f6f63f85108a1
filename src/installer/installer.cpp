#include "installer/installer.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/strings.hpp"
// Only the display name, a constant; the installer does not link the start-up code.
#include "app/build_settings.hpp"

namespace corvane::installer {

namespace {

constexpr std::string_view kExeName = "kest-corvane";
constexpr std::string_view kEntryName = "kest-corvane.desktop";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kExeMode = 0755;
constexpr mode_t kEntryMode = 0644;

std::string homeFromEnv() {
  const char* home = std::getenv("HOME");
  return fs::HomeDir(home != nullptr ? home : "");
}

// The home folder for the desktop entries. Unlike the install folder, entries are not written
// relative to whatever the working folder happens to be.
Result<std::string> homeDir() {
  const char* env = std::getenv("HOME");
  std::string home = homeFromEnv();
  if (home == "." && (env == nullptr || *env == '\0')) {
    return Fail("HOME is not set and the user database names no home folder");
  }
  return home;
}

Result<std::string> selfPath() {
  auto self = fs::SelfPath();
  if (!self) return Fail(Error::Wrap("resolve self path: ", self.error()));
  return *self;
}

// Lands whole: written beside the target and renamed over it, so a failure leaves the old copy
// in place and a copy that is running keeps running from the file it opened.
Result<void> copyFile(const std::string& source, const std::string& target) {
  auto bytes = fs::ReadFile(source);
  if (!bytes) return Fail(bytes.error());
  return fs::WriteWhole(target, *bytes, {.mode = kExeMode});
}

void writeEntry(log::Logger& logger, const std::string& dir_tail, const std::string& text,
                std::string_view dir_failed, std::string_view write_failed,
                std::string_view written) {
  auto home = homeDir();
  if (!home) {
    logger.Printf("installer: could not resolve home dir: " + home.error().message());
    return;
  }
  const std::string dir = fs::CleanPath(*home + "/" + dir_tail);
  if (auto made = fs::MakeDirs(dir, kDirMode); !made) {
    logger.Printf(std::string(dir_failed) + made.error().message());
    return;
  }
  if (auto done = fs::WriteWhole(dir + "/" + std::string(kEntryName), text, {.mode = kEntryMode});
      !done) {
    logger.Printf(std::string(write_failed) + done.error().message());
    return;
  }
  logger.Printf(written);
}

void createShortcut(const std::string& target, log::Logger& logger) {
  writeEntry(logger, ".local/share/applications", menuEntry(target),
             "installer: could not create applications dir: ",
             "installer: could not create shortcut: ", "installer: created application shortcut");
}

void enableAutostart(const std::string& target, log::Logger& logger) {
  writeEntry(logger, ".config/autostart", autostartEntry(target),
             "installer: could not create autostart dir: ",
             "installer: could not enable autostart: ",
             "installer: enabled start-with-system (unattended access)");
}

// Uninstalling goes on whatever happens here: an entry that stays behind only starts an
// executable that is gone.
void disableAutostart() {
  auto home = homeDir();
  if (!home) return;
  (void)fs::RemoveAll(*home + "/.config/autostart/" + std::string(kEntryName));
}

// True when the desktop entry `text` starts the executable at `target`: its main group's Exec
// key names that path as its first argument, written as execArg writes it.
bool entryStarts(std::string_view text, std::string_view target) {
  const std::string want = execArg(target);
  bool in_main_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_main_group || eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "Exec") {
      continue;
    }
    const std::string_view exec = TrimSpace(line.substr(eq + 1));
    return exec == want || (exec.starts_with(want) && exec[want.size()] == ' ');
  }
  return false;
}

// An entry that starts the removed copy would only offer an item that can no longer start; one
// that starts another copy (the per-user one while the machine-wide one goes) is left alone.
// Like the autostart entry, whatever happens here is not the uninstall's failure.
void removeMenuEntryOf(const std::string& target) {
  auto home = homeDir();
  if (!home) return;
  const std::string path = *home + "/.local/share/applications/" + std::string(kEntryName);
  auto text = fs::ReadFile(path);
  if (text && entryStarts(*text, target)) (void)fs::RemoveAll(path);
}

std::string absolute(std::string_view p) {
  if (p.starts_with("/")) return fs::CleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(p);
  return fs::CleanPath(std::string(cwd) + "/" + std::string(p));
}

}  // namespace

bool IsServiceOnly(const Profile& profile) { return profile == kProfileService; }

std::string DefaultInstallDir(bool system) {
  if (system) return "/opt/kest-corvane";
  return fs::CleanPath(homeFromEnv() + "/.local/share/kest-corvane");
}

Result<std::string> Install(log::Logger& logger, bool system, bool autostart) {
  auto self = selfPath();
  if (!self) return Fail(self.error());

  const std::string dir = DefaultInstallDir(system);
  if (auto made = fs::MakeDirs(dir, kDirMode); !made) {
    return Fail(Error::Wrap("create install dir: ", made.error()));
  }
  const std::string target = dir + "/" + std::string(kExeName);

  // The install folder may lead to the running executable through a symbolic link, which the
  // path comparison cannot see; copying onto ourselves would gain nothing.
  if (!samePath(*self, target) && !fs::SameFile(*self, target)) {
    if (auto copied = copyFile(*self, target); !copied) {
      return Fail(Error::Wrap("copy binary: ", copied.error()));
    }
  }
  logger.Printf("installer: installed " + std::string(app::displayName) + " to " + target);

  createShortcut(target, logger);
  if (autostart) enableAutostart(target, logger);
  return target;
}

void RunPortable(log::Logger& logger) {
  logger.Printf("installer: running in portable mode (nothing installed)");
}

Result<void> Uninstall(log::Logger& logger, bool system) {
  disableAutostart();
  const std::string dir = DefaultInstallDir(system);
  if (auto removed = fs::RemoveAll(dir); !removed) {
    logger.Printf("installer: uninstall failed: " + removed.error().message());
    return Fail(removed.error());
  }
  removeMenuEntryOf(dir + "/" + std::string(kExeName));
  logger.Printf("installer: uninstalled " + std::string(app::displayName));
  return {};
}

Profile LoadProfile(const std::string& dir, log::Logger* logger) {
  const std::string path = dir + "/profile";
  auto bytes = fs::ReadRegularFile(path, fs::kSmallFileLimit, fs::Links::kFollow);
  if (bytes && TrimSpace(*bytes) == kProfileService) return Profile(kProfileService);
  if (!bytes && bytes.error().Errno() == 0 && logger != nullptr) {
    logger->Printf("installer: the profile file " + path + " was not used (" + bytes.error().message() +
                   "); the profile is full");
  }
  return Profile(kProfileFull);
}

bool samePath(std::string_view a, std::string_view b) { return absolute(a) == absolute(b); }

std::string execArg(std::string_view path) {
  // The characters the Desktop Entry format reserves in Exec arguments, and the carriage
  // return, which would otherwise end the line for some readers.
  constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#`()";
  const bool quote = path.find_first_of(kReserved) != std::string_view::npos;
  std::string arg;
  if (quote) arg += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';  // a lone '%' would start a field code
    arg += c;
  }
  if (quote) arg += '"';

  // The key's value is read as a string value first, so its own escapes come last.
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string menuEntry(std::string_view target) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(app::displayName) +
         "\nExec=" + execArg(target) + "\nTerminal=false\nCategories=Utility;\n";
}

std::string autostartEntry(std::string_view target) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(app::displayName) +
         "\nExec=" + execArg(target) + " --run --headless\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace corvane::installer
