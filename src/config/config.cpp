#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "json/json.hpp"

namespace corvane::config {

namespace {

constexpr std::chrono::nanoseconds kDefaultHeartbeat = std::chrono::minutes(5);

// Lexical clean-up of a slash-separated path: repeated separators, "." and ".." inside the path
// go away; an empty result is ".". Symbolic links are not consulted.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

std::string homeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  // Services and su sessions sometimes run without HOME; the password database still knows.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return ".";
}

void makeDirs(const std::string& path) {
  std::string prefix;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    prefix = path.substr(0, j);
    i = j + 1;
    if (prefix.empty() || prefix == ".") continue;
    // EEXIST and every other error alike are ignored: the users of the folder report failures.
    ::mkdir(prefix.c_str(), 0755);
  }
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.PortalURL = "https://portal.kestcorvane.com";
  c.PortalPublicKey = std::string(PortalPublicKeyPinned);
  c.SupportContact =
      "For help, call the support desk number on your invoice or write to support@kestcorvane.com.";
  c.AutoUpdate = true;
  c.TermsURL = "";
  c.HeartbeatInterval = kDefaultHeartbeat;
  return c;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Config Load() { return Load(ProcessEnv()); }

Config Load(const EnvLookup& env) {
  Config c = DefaultConfig();
  c.BaseDir = baseDir();
  c.StateDir = stateDir(env);
  if (auto bytes = ReadFile(ConfigFilePath(c))) applyJSON(c, *bytes);
  applyEnv(c, env);
  if (c.HeartbeatInterval < std::chrono::nanoseconds(1)) c.HeartbeatInterval = kDefaultHeartbeat;
  return c;
}

void applyJSON(Config& c, std::string_view bytes) {
  // A fresh record, so that only what the file itself holds can count.
  std::string portal_url, portal_public_key, support_contact, terms_url;
  bool auto_update = false;
  auto decoded = json::DecodeRecord(bytes, false,
                                    {{"portal_url", &portal_url},
                                     {"portal_public_key", &portal_public_key},
                                     {"support_contact", &support_contact},
                                     {"auto_update", &auto_update},
                                     {"terms_url", &terms_url}});
  if (!decoded) return;
  if (!portal_url.empty()) c.PortalURL = portal_url;
  if (!portal_public_key.empty()) c.PortalPublicKey = portal_public_key;
  if (!support_contact.empty()) c.SupportContact = support_contact;
  if (!terms_url.empty()) c.TermsURL = terms_url;

  // The record decoding folds letter case; "auto_update" counts only when spelled exactly, so
  // it is looked up once more among the raw members. Absent keeps the current value.
  auto doc = json::Parse(bytes);
  if (!doc) return;
  if (const json::Value* v = doc->find("auto_update")) {
    if (v->is_bool()) {
      c.AutoUpdate = v->as_bool();
    } else if (v->is_null()) {
      c.AutoUpdate = false;
    }
  }
}

void applyEnv(Config& c, const EnvLookup& env) {
  const auto replaceIfSet = [&](std::string_view name, std::string& field) {
    if (auto v = env(name); v && !v->empty()) field = *v;
  };
  replaceIfSet("KEST_PORTAL_URL", c.PortalURL);
  replaceIfSet("KEST_PORTAL_PUBLIC_KEY", c.PortalPublicKey);
  replaceIfSet("KEST_SUPPORT_CONTACT", c.SupportContact);
  replaceIfSet("KEST_TERMS_URL", c.TermsURL);
  if (auto v = env("KEST_AUTO_UPDATE")) {
    const std::string word = ToLowerASCII(TrimSpace(*v));
    if (word == "1" || word == "yes" || word == "true") {
      c.AutoUpdate = true;
    } else if (word == "0" || word == "no" || word == "false") {
      c.AutoUpdate = false;
    }
  }
}

std::string baseDir() {
  std::string exe;
  {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) exe.assign(buf, static_cast<std::size_t>(n));
  }
  if (exe.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) return buf;
    return ".";
  }
  // The kernel marks a replaced executable this way; its folder is still the one we ran from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  if (char* resolved = ::realpath(exe.c_str(), nullptr)) {
    exe = resolved;
    std::free(resolved);
  }
  return dirOf(exe);
}

std::string stateDir(const EnvLookup& env) {
  std::string dir = JoinPath(JoinPath(homeDir(env), ".config"), "kest-corvane");
  makeDirs(dir);
  return dir;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string ConfigFilePath(const Config& c) { return JoinPath(c.BaseDir, "kest_corvane.json"); }
std::string LogPath(const Config& c) { return JoinPath(c.StateDir, "corvane.log"); }
std::string MachineIDPath(const Config& c) { return JoinPath(c.StateDir, "machine_id"); }
std::string TermsAcceptedPath(const Config& c) { return JoinPath(c.StateDir, "terms_accepted"); }
std::string LangPath(const Config& c) { return JoinPath(c.StateDir, "lang"); }

}  // namespace corvane::config
