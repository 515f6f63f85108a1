// The agent's settings and the places it keeps its files.
//
// `Load` builds a `Config` once at start-up from three layers, later ones winning: built-in
// defaults, the file "kest_corvane.json" beside the executable, and environment variables
// beginning "KEST_". The record is then passed around by value and never changed. Nothing here
// logs: `Load` runs before the log exists.
//
// All functions may be called from any thread; `Load` and `stateDir` touch the file system
// (they create the state folder) and read the environment through the lookup they are given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

// The portal key the agent trusts unless configured otherwise: standard Base64 of the portal's
// 32-byte Ed25519 public key, fixed when the executable is built. May be empty.
extern const std::string_view PortalPublicKeyPinned;

struct Config {
  std::string PortalURL;        // file key "portal_url"; request paths are appended to it
  std::string PortalPublicKey;  // file key "portal_public_key"; standard Base64, empty = none
  std::string SupportContact;   // file key "support_contact"; shown in the window's error and closed views
  bool AutoUpdate = false;      // file key "auto_update" (exact spelling only)
  std::string TermsURL;         // file key "terms_url"
  std::chrono::nanoseconds HeartbeatInterval{0};  // never set from outside
  std::string BaseDir;          // folder of the executable
  std::string StateDir;         // per-user state folder
  // Why the configuration file was there but not used (a pipe, a device, a folder, more than
  // 64 KiB): for start-up to log once the log is open. Empty when it was used, missing or
  // unreadable.
  std::string ConfigFileRefused;
  // The configured addresses that were not taken, each as its setting's name and the value in
  // quotes ("terms_url \"javascript:x\""), joined by "; ": for start-up to log in one line. The
  // settings keep their defaults instead. Empty when every address was taken.
  std::string AddressesRefused;
};

// The built-in defaults; `BaseDir` and `StateDir` are empty.
Config DefaultConfig();

// Looks up one environment variable: its value when set (possibly empty), nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv). Reading only; safe while no thread changes the environment.
EnvLookup ProcessEnv();

// Builds the configuration: defaults, `BaseDir` and `StateDir` (creating the state folder),
// the configuration file when it can be read, then the environment. A portal or terms address
// that `AcceptedAddress` refuses gives way to the default and is named in `AddressesRefused`. Never fails: an unreadable
// or undecodable file is skipped silently. The file may be a symbolic link (an administrator may
// keep it elsewhere); it is used only when it leads to a regular file of at most 64 KiB, opened
// without waiting, and otherwise skipped with the reason in `ConfigFileRefused`.
Config Load();
// The same with another environment (also used for the home folder); for tests.
Config Load(const EnvLookup& env);

// Whether `url` may be used as the portal's address (`portal`) or the terms' address: only
// "https:" with a host, or for a portal "http:" with a host on this computer ("localhost", a name
// under ".localhost", an address of 127.0.0.0/8 or "[::1]"), for development. The scheme's
// letters may be of either case. The portal's address may carry a name and password before its
// host; the terms' address may not. Anything else (another scheme, no host) is refused: the
// window shows these addresses as links, and the portal is where the customer's code goes.
bool AcceptedAddress(std::string_view url, bool portal);

// Applies the bytes of a configuration file to `c`. A document that does not decode as the
// record (bad syntax, a member of the wrong JSON type, a non-object) changes nothing. Non-empty
// texts replace the current ones; "auto_update", spelled exactly so, sets `AutoUpdate` when it
// is a boolean (null counts as false).
void applyJSON(Config& c, std::string_view bytes);

// Applies the "KEST_" variables: non-empty texts replace the current ones; KEST_AUTO_UPDATE,
// trimmed and lower-cased, turns updates on for "1"/"yes"/"true", off for "0"/"no"/"false",
// and leaves them as they are for anything else.
void applyEnv(Config& c, const EnvLookup& env);

// The running executable's folder, symbolic links resolved when possible; the working
// directory when the executable's path is unknown; "." when that fails too.
std::string baseDir();

// The home folder (HOME, else the password database, else ".") joined with ".config" and
// "kest-corvane". Creates the folder and its missing parents (0755) on every call, ignoring
// any error.
std::string stateDir(const EnvLookup& env);

// The files the agent keeps.
std::string ConfigFilePath(const Config& c);     // BaseDir/kest_corvane.json
std::string LogPath(const Config& c);            // StateDir/corvane.log
std::string MachineIDPath(const Config& c);      // StateDir/machine_id
std::string TermsAcceptedPath(const Config& c);  // StateDir/terms_accepted
std::string LangPath(const Config& c);           // StateDir/lang
std::string RendezvousPath(const Config& c);     // StateDir/window: how a new start finds the window
std::string LaunchFilePath(const Config& c);     // StateDir/open.html, the browser's way to the window

// Joins two path parts with one "/" and cleans the result the way the rest of the agent
// expects ("a/b/../c" -> "a/c", "" parts dropped). Exposed for the other path builders.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace corvane::config
