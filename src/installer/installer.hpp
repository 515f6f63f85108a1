// Installing and removing the agent: a copy of the running executable in a fixed install folder,
// a desktop menu entry, an autostart entry that starts the installed copy headless at log-in, and
// the install profile that says whether this machine admits technicians.
//
// Machine-wide installs put the executable under "/opt/kest-corvane"; per-user installs under
// ~/.local/share/kest-corvane. The desktop entries always go into the home folder of the user who
// runs the command. Every file is written whole (beside its target, then renamed over it), so a
// failed install leaves the previous one working and an installed copy that is running is
// replaced, not refused.
//
// The module only logs through the logger it is given; it never prints on its own. Every
// function may be called from any thread, but two installs or uninstalls at once race on the same
// files (each file still ends up whole).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "log/logger.hpp"

namespace corvane::installer {

// The install profile: "service" on a machine that runs the host service for technicians, any
// other text (normally "full") on one that does not.
using Profile = std::string;

inline constexpr std::string_view kProfileService = "service";
inline constexpr std::string_view kProfileFull = "full";

// True exactly when `profile` is "service" (case-sensitive).
bool IsServiceOnly(const Profile& profile);

// The install folder: "/opt/kest-corvane" when `system`, else the home folder (HOME, or the
// password database) / ".local/share/kest-corvane". Without any home folder the per-user folder
// is the relative ".local/share/kest-corvane".
std::string DefaultInstallDir(bool system);

// Copies the running executable to DefaultInstallDir(system) / "kest-corvane" (permission
// 0755), logs "installer: installed KEST Corvane Remote to TARGET", writes the menu entry and,
// when `autostart`, the autostart entry. Returns the installed executable's path. When the
// target already is the running executable (by path or by file identity), nothing is copied.
// Fails only with "resolve self path: ...", "create install dir: ..." or "copy binary: ...";
// an entry that cannot be written is logged and does not fail the install.
Result<std::string> Install(log::Logger& logger, bool system, bool autostart);

// Logs "installer: running in portable mode (nothing installed)".
void RunPortable(log::Logger& logger);

// Removes the autostart entry (silently, whatever happens) and the install folder with
// everything in it, then the menu entry when it starts the removed copy (silently too), and logs
// "installer: uninstalled KEST Corvane Remote". Nothing installed is success. When the folder
// cannot be removed, logs "installer: uninstall failed: ..." and returns that error, and the
// menu entry stays. A menu entry that starts another copy stays in any case.
Result<void> Uninstall(log::Logger& logger, bool system);

// The profile in `dir` / "profile": "service" when the file's content, trimmed of surrounding
// white space, is exactly "service"; "full" in every other case, also when it cannot be read.
// The file is placed by whoever installs, so it may be a symbolic link; it is used only when it
// leads to a regular file of at most 64 KiB, opened without waiting. Otherwise, when `logger` is
// given, logs "installer: the profile file PATH was not used (REASON); the profile is full".
Profile LoadProfile(const std::string& dir, log::Logger* logger = nullptr);

// --- The steps of Install, exposed for their tests.

// True when both paths are the same text once made absolute (against the working folder) and
// cleaned. Symbolic links are not consulted; Install also compares file identities.
bool samePath(std::string_view a, std::string_view b);

// `path` as one argument of a desktop entry's Exec key: unchanged when it holds no character
// that the Desktop Entry format reserves, else in double quotes with '"', '`', '$' and '\'
// escaped; '%' doubled either way; then escaped as a string value ("\\", "\n", "\t", "\r").
std::string execArg(std::string_view path);

// The menu entry and the autostart entry for the executable at `target`.
std::string menuEntry(std::string_view target);
std::string autostartEntry(std::string_view target);

}  // namespace corvane::installer
