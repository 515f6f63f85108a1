#include "config/config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <tuple>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "json/json.hpp"

namespace corvane::config {

namespace {

constexpr std::chrono::nanoseconds kDefaultHeartbeat = std::chrono::minutes(5);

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
    // `getenv` needs a terminated string, which a view does not promise, hence the copy.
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
  if (auto bytes = fs::ReadRegularFile(ConfigFilePath(c), fs::kSmallFileLimit, fs::Links::kFollow)) {
    applyJSON(c, *bytes);
  } else if (bytes.error().Errno() == 0) {
    c.ConfigFileRefused = bytes.error().message();
  }
  applyEnv(c, env);
  const Config defaults = DefaultConfig();
  for (auto [name, field, fallback, portal] :
       {std::tuple{"portal_url", &c.PortalURL, &defaults.PortalURL, true},
        std::tuple{"terms_url", &c.TermsURL, &defaults.TermsURL, false}}) {
    if (field->empty() || AcceptedAddress(*field, portal)) continue;
    if (!c.AddressesRefused.empty()) c.AddressesRefused += "; ";
    c.AddressesRefused += std::string(name) + " " + Quote(*field);
    *field = *fallback;
  }
  if (c.HeartbeatInterval < std::chrono::nanoseconds(1)) c.HeartbeatInterval = kDefaultHeartbeat;
  return c;
}

bool AcceptedAddress(std::string_view url, bool portal) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ToLowerASCII(url.substr(0, colon));
  if (scheme != "https" && !(portal && scheme == "http")) return false;
  // A browser ends the host at a backslash and the HTTP library need not: the two could then
  // name different hosts, so no address with one is taken.
  if (url.find('\\') != std::string_view::npos) return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The portal's front end may ask for a name and password in its address (masked wherever the
  // address is shown); the terms' address is a link in the window, where they would be on show.
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!portal || authority.find('@', at + 1) != std::string_view::npos) return false;
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return false;
  std::string host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
  } else {
    host = ToLowerASCII(authority.substr(0, authority.find(':')));
    authority.remove_prefix(host.size());
  }
  if (host.empty()) return false;
  if (!authority.empty()) {
    const std::string_view port = authority.substr(1);
    if (authority[0] != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  if (scheme == "https") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host.ends_with(".localhost") || host == "[::1]";
}

void applyJSON(Config& c, std::string_view bytes) {
  // A fresh record, so that only what the file itself holds can count.
  std::string portal_url, portal_public_key, support_contact, terms_url;
  // Decoded only so that a wrong type, such as the string "false", fails the record and discards
  // the whole file; the value itself is not read.
  bool auto_update = false;
  auto decoded = json::DecodeRecord(bytes, false,
                                    {{"portal_url", &portal_url},
                                     {"portal_public_key", &portal_public_key},
                                     {"support_contact", &support_contact},
                                     {"auto_update", &auto_update},
                                     {"terms_url", &terms_url}});
  if (!decoded) return;
  // Empty means absent here, so a file cannot blank out a default.
  if (!portal_url.empty()) c.PortalURL = portal_url;
  if (!portal_public_key.empty()) c.PortalPublicKey = portal_public_key;
  if (!support_contact.empty()) c.SupportContact = support_contact;
  if (!terms_url.empty()) c.TermsURL = terms_url;

  // The record decoding folds letter case; "auto_update" counts only when spelled exactly, so
  // it is looked up once more among the raw members. Absent keeps the current value.
  auto doc = json::Parse(bytes);
  if (!doc) return;
  if (const json::Value* v = doc->find("auto_update")) {
    if (v->isBool()) {
      c.AutoUpdate = v->asBool();
    } else if (v->isNull()) {
      c.AutoUpdate = false;
    }
  }
}

void applyEnv(Config& c, const EnvLookup& env) {
  const auto replaceIfSet = [&](std::string_view name, std::string& field) {
    // Texts are taken untrimmed, so a value of one space counts as set.
    if (auto v = env(name); v && !v->empty()) field = *v;
  };
  replaceIfSet("KEST_PORTAL_URL", c.PortalURL);
  replaceIfSet("KEST_PORTAL_PUBLIC_KEY", c.PortalPublicKey);
  replaceIfSet("KEST_SUPPORT_CONTACT", c.SupportContact);
  replaceIfSet("KEST_TERMS_URL", c.TermsURL);
  if (auto v = env("KEST_AUTO_UPDATE")) {
    // " YES\t" becomes "yes" and turns updates on; "on" matches neither list and changes nothing.
    const std::string word = ToLowerASCII(TrimSpace(*v));
    if (word == "1" || word == "yes" || word == "true") {
      c.AutoUpdate = true;
    } else if (word == "0" || word == "no" || word == "false") {
      c.AutoUpdate = false;
    }
  }
}

std::string baseDir() {
  if (auto exe = fs::SelfPath()) return fs::DirOf(*exe);
  char buf[PATH_MAX];
  // Fails when the path does not fit the buffer, among other reasons, which leads to the "."
  // below.
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

std::string stateDir(const EnvLookup& env) {
  // An unset HOME and an empty one both reach `HomeDir` as "", so they are treated alike.
  std::string dir = JoinPath(JoinPath(fs::HomeDir(env("HOME").value_or("")), ".config"), "kest-corvane");
  // A failure is reported by whoever then uses the folder.
  (void)fs::MakeDirs(dir, 0755);
  return dir;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Without this exit an empty `a` would turn "lang" into "/lang", an absolute path.
  if (a.empty()) return fs::CleanPath(b);
  if (b.empty()) return fs::CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return fs::CleanPath(joined);
}

std::string ConfigFilePath(const Config& c) { return JoinPath(c.BaseDir, "kest_corvane.json"); }
std::string LogPath(const Config& c) { return JoinPath(c.StateDir, "corvane.log"); }
std::string MachineIDPath(const Config& c) { return JoinPath(c.StateDir, "machine_id"); }
std::string TermsAcceptedPath(const Config& c) { return JoinPath(c.StateDir, "terms_accepted"); }
std::string LangPath(const Config& c) { return JoinPath(c.StateDir, "lang"); }
std::string RendezvousPath(const Config& c) { return JoinPath(c.StateDir, "window"); }
std::string LaunchFilePath(const Config& c) { return JoinPath(c.StateDir, "open.html"); }

}  // namespace corvane::config
