#include "config/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "testing/support.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// An environment made of a fixed table; names not in it are unset.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The lookup owns the table, so it stays valid after the caller's map is gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The mask can only be read by setting it, so it is zero for a moment and then put back. It
// belongs to the whole process: a file created by another thread in between would get unmasked
// permissions.
mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

using corvane::testing::TempDir;

TEST(DefaultConfigTest, Defaults) {
  const Config c = DefaultConfig();
  EXPECT_TRUE(c.PortalURL.starts_with("https://")) << c.PortalURL;
  EXPECT_EQ(c.PortalPublicKey, PortalPublicKeyPinned);
  EXPECT_FALSE(c.SupportContact.empty());
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.TermsURL, "");
  // Five minutes in nanoseconds: 5 * 60 * 1,000,000,000.
  EXPECT_EQ(c.HeartbeatInterval, std::chrono::nanoseconds(300000000000));
  EXPECT_EQ(c.BaseDir, "");
  EXPECT_EQ(c.StateDir, "");
}

// What a file leaves behind, compared field by field against the defaults it started from.
struct FileCase {
  const char* name;
  const char* file;
  std::string portal_url;
  std::string public_key;
  std::string support;
  std::string terms;
  bool auto_update;
};

TEST(ApplyJSONTest, FileLayer) {
  const Config d = DefaultConfig();
  // The escaped keys are split into two literals because a hex escape takes every hex digit that
  // follows: "\xB0c" would be read as one oversized escape, and likewise the "e" after "\xAA". In
  // the rows where the file is ignored, the expected values are the defaults, with "" for the
  // terms and true for updates.
  const FileCase cases[] = {
      {"every text member", R"({"portal_url":"https://p.test","portal_public_key":"KEY=",
        "support_contact":"call Ann","terms_url":"https://t.test/terms"})",
       "https://p.test", "KEY=", "call Ann", "https://t.test/terms", true},
      {"empty texts keep the defaults",
       R"({"portal_url":"","portal_public_key":"","support_contact":"","terms_url":""})",
       d.PortalURL, d.PortalPublicKey, d.SupportContact, "", true},
      {"keys match without regard to case", R"({"Portal_URL":"https://caps.test","TERMS_URL":"t"})",
       "https://caps.test", d.PortalPublicKey, d.SupportContact, "t", true},
      {"a dotted capital I is not an i", "{\"portal_publ\xC4\xB0" "c_key\":\"KEY=\"}", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", true},
      {"a dotless i is not an i", "{\"portal_publ\xC4\xB1" "c_key\":\"KEY=\"}", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", true},
      {"a Kelvin sign is a k", "{\"portal_public_\xE2\x84\xAA" "ey\":\"KEY=\"}", d.PortalURL, "KEY=",
       d.SupportContact, "", true},
      {"auto_update false", R"({"auto_update":false})", d.PortalURL, d.PortalPublicKey,
       d.SupportContact, "", false},
      {"auto_update null counts as false", R"({"auto_update":null})", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", false},
      {"auto_update in capitals is not the key", R"({"AUTO_UPDATE":false,"portal_url":"https://a"})",
       "https://a", d.PortalPublicKey, d.SupportContact, "", true},
      {"auto_update as a string ignores the whole file",
       R"({"portal_url":"https://ignored","auto_update":"false"})", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", true},
      {"a number for a text ignores the whole file", R"({"portal_url":5,"terms_url":"x"})",
       d.PortalURL, d.PortalPublicKey, d.SupportContact, "", true},
      {"invalid JSON is ignored", R"({"portal_url":"https://half")", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", true},
      {"trailing data is invalid", R"({"portal_url":"https://a"} {"x":1})", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", true},
      {"a top-level array is ignored", R"([{"portal_url":"https://a"}])", d.PortalURL,
       d.PortalPublicKey, d.SupportContact, "", true},
      {"an empty file is ignored", "", d.PortalURL, d.PortalPublicKey, d.SupportContact, "", true},
      {"unknown members are ignored", R"({"heartbeat_interval":1,"base_dir":"/x","terms_url":"t"})",
       d.PortalURL, d.PortalPublicKey, d.SupportContact, "t", true},
  };
  for (const auto& tc : cases) {
    // A fresh record for each row, so no row sees what an earlier one applied.
    Config c = DefaultConfig();
    applyJSON(c, tc.file);
    EXPECT_EQ(c.PortalURL, tc.portal_url) << tc.name;
    EXPECT_EQ(c.PortalPublicKey, tc.public_key) << tc.name;
    EXPECT_EQ(c.SupportContact, tc.support) << tc.name;
    EXPECT_EQ(c.TermsURL, tc.terms) << tc.name;
    EXPECT_EQ(c.AutoUpdate, tc.auto_update) << tc.name;
    // The "unknown members" row names "heartbeat_interval" and "base_dir", so these two checks
    // show that a file cannot reach either field.
    EXPECT_EQ(c.HeartbeatInterval, d.HeartbeatInterval) << tc.name;
    EXPECT_EQ(c.BaseDir, "") << tc.name;
  }
}

TEST(ApplyJSONTest, AbsentAutoUpdateKeepsCurrentValue) {
  Config c = DefaultConfig();
  // The opposite of the default, so that falling back to the default instead of keeping the
  // current value would show.
  c.AutoUpdate = false;
  applyJSON(c, R"({"portal_url":"https://a"})");
  EXPECT_FALSE(c.AutoUpdate);
  applyJSON(c, R"({"auto_update":true})");
  EXPECT_TRUE(c.AutoUpdate);
}

// Recognised words start from the opposite value, so the change is visible. "on", the empty text
// and the unset variable run from both values, which proves that they keep the setting rather than
// happen to match it.
TEST(ApplyEnvTest, AutoUpdateWords) {
  const struct {
    std::optional<std::string> value;
    bool from;
    bool want;
  } cases[] = {
      {" YES\t", false, true}, {"1", false, true},   {"True", false, true},
      {"0", true, false},      {" no ", true, false}, {"FALSE", true, false},
      {"on", false, false},    {"on", true, true},    {"", false, false},
      {"", true, true},        {"y", false, false},   {std::nullopt, false, false},
      {std::nullopt, true, true},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig();
    c.AutoUpdate = tc.from;
    std::map<std::string, std::string> vars;
    // An absent value leaves the name out of the table, which is unset; "" is stored and so is set
    // but empty.
    if (tc.value) vars["KEST_AUTO_UPDATE"] = *tc.value;
    applyEnv(c, envOf(vars));
    EXPECT_EQ(c.AutoUpdate, tc.want) << "value " << tc.value.value_or("<unset>") << " from "
                                     << tc.from;
  }
}

TEST(ApplyEnvTest, TextVariables) {
  Config c = DefaultConfig();
  const Config d = c;
  // The lower-case name must not count: the lookup is exact, and the real KEST_PORTAL_URL is
  // empty, so the default address has to survive both entries.
  applyEnv(c, envOf({{"KEST_PORTAL_URL", ""},
                     {"KEST_PORTAL_PUBLIC_KEY", " spaced key "},
                     {"KEST_SUPPORT_CONTACT", "desk"},
                     {"KEST_TERMS_URL", "https://t"},
                     {"kest_portal_url", "https://lower-case-name-is-another-variable"}}));
  EXPECT_EQ(c.PortalURL, d.PortalURL);
  EXPECT_EQ(c.PortalPublicKey, " spaced key ");  // taken as it is
  EXPECT_EQ(c.SupportContact, "desk");
  EXPECT_EQ(c.TermsURL, "https://t");
  EXPECT_TRUE(c.AutoUpdate);
}

TEST(LayersTest, EnvironmentWinsOverFileWhichWinsOverDefaults) {
  Config c = DefaultConfig();
  // `AutoUpdate` goes from true to false here and back to true through the environment, so each
  // layer visibly overrides the one before. The empty KEST_TERMS_URL leaves the file's text in
  // place.
  applyJSON(c, R"({"portal_url":"https://file","terms_url":"https://file/terms","auto_update":false})");
  applyEnv(c, envOf({{"KEST_PORTAL_URL", "https://env"}, {"KEST_AUTO_UPDATE", "yes"},
                     {"KEST_TERMS_URL", ""}}));
  EXPECT_EQ(c.PortalURL, "https://env");
  EXPECT_EQ(c.TermsURL, "https://file/terms");
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.PortalPublicKey, PortalPublicKeyPinned);
}

// The window shows both addresses as links and sends the customer's code to the portal, so only
// https: is taken, and http: for a portal on this computer, for development.
TEST(AddressTest, OnlySecureAddressesAreAccepted) {
  const struct {
    std::string url;
    bool portal, terms;
  } cases[] = {
      {"https://portal.kestcorvane.com", true, true},
      {"HTTPS://Portal.Example:8443/path?q#f", true, true},
      {"https://[2001:db8::1]:443/", true, true},
      {"http://127.0.0.1:9", true, false},
      {"http://127.255.0.3/", true, false},
      {"http://localhost:8080/api", true, false},
      {"http://portal.localhost", true, false},
      {"http://[::1]:8080", true, false},
      {"http://portal.example", false, false},
      {"http://128.0.0.1", false, false},
      {"http://localhost.example", false, false},
      {"http://127.0.0.1@evil.example/", false, false},
      {"http://127.0.0.1\\@evil.example/", false, false},
      {"https://portal.example\\path", false, false},
      {"https://user:pw@portal.example", true, false},
      {"http://support:secret@127.0.0.1:9", true, false},
      {"https://a@b@portal.example", false, false},
      {"https://user:pw@", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,x", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://portal.example", false, false},
      {"//portal.example", false, false},
      {"https://", false, false},
      {"https://:443", false, false},
      {"https://portal.example:", false, false},
      {"https://portal.example:44x3", false, false},
      {"portal.example", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptedAddress(c.url, true), c.portal) << c.url;
    EXPECT_EQ(AcceptedAddress(c.url, false), c.terms) << c.url;
  }
}

TEST(LoadTest, RefusedAddressesGiveWayToTheDefaultsAndAreNamed) {
  TempDir home;
  Config c = Load(envOf({{"HOME", home.path()},
                         {"KEST_PORTAL_URL", "http://portal.example"},
                         {"KEST_TERMS_URL", "javascript:alert(\"x\")\nmain: forged"}}));
  EXPECT_EQ(c.PortalURL, DefaultConfig().PortalURL);
  EXPECT_EQ(c.TermsURL, "");
  EXPECT_EQ(c.AddressesRefused,
            "portal_url \"http://portal.example\"; terms_url \"javascript:alert(\\\"x\\\")\\nmain: forged\"");
  c = Load(envOf({{"HOME", home.path()},
                  {"KEST_PORTAL_URL", "http://127.0.0.1:9"},
                  {"KEST_TERMS_URL", "https://kestcorvane.com/terms"}}));
  EXPECT_EQ(c.PortalURL, "http://127.0.0.1:9");
  EXPECT_EQ(c.TermsURL, "https://kestcorvane.com/terms");
  EXPECT_EQ(c.AddressesRefused, "");
}

TEST(LoadTest, FillsFoldersCreatesStateFolderAndAppliesEnvironment) {
  TempDir home;
  const Config c = Load(envOf({{"HOME", home.path()}, {"KEST_SUPPORT_CONTACT", "env desk"}}));

  EXPECT_EQ(c.StateDir, home.path() + "/.config/kest-corvane");
  struct stat st {};
  ASSERT_EQ(::stat(c.StateDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The system takes the mask away from the requested mode: with 022 the folder gets 0755, with
  // 077 it gets 0700. The parent ".config" is held to the same rule below.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  ASSERT_EQ(::stat((home.path() + "/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());

  // The test executable's own folder, resolved.
  EXPECT_EQ(c.BaseDir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(c.SupportContact, "env desk");
  EXPECT_EQ(c.HeartbeatInterval, std::chrono::minutes(5));
}

TEST(LoadTest, StateFolderThatCannotBeCreatedIsStillNamed) {
  TempDir tmp;
  // A plain file used as the home folder makes creating anything beneath it fail, even for a
  // privileged user.
  const std::string file = tmp.path() + "/plain-file";
  std::ofstream(file) << "not a folder";
  EXPECT_EQ(stateDir(envOf({{"HOME", file}})), file + "/.config/kest-corvane");
}

// What the probe executable prints about the `Config` its own process loads.
std::map<std::string, std::string> probe(const std::string& exe, const std::string& env) {
  // `env -i` drops the inherited variables, so only those given here reach the probe. The line is
  // run by a shell, so a value with spaces must come quoted.
  const std::string cmd = "env -i " + env + " " + exe;
  std::map<std::string, std::string> fields;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty map makes every later field read as "", so the callers' comparisons with non-empty
  // texts fail.
  if (p == nullptr) return fields;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    // Split at the first "=" only, so "PortalPublicKey=KEY=" gives the value "KEY=" with its
    // padding intact.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The file is found beside the executable itself (links resolved), not beside the link that
// started it nor in the working directory, and the environment still wins over it.
TEST(LoadTest, FileBesideTheResolvedExecutableThenEnvironment) {
  TempDir tmp;
  const std::string bin = tmp.path() + "/bin";
  const std::string links = tmp.path() + "/links";
  const std::string home = tmp.path() + "/home";
  fs::create_directories(bin);
  fs::create_directories(links);
  fs::create_directories(home);
  // A copy rather than a link, since a link would resolve back to the original's folder.
  fs::copy_file(CONFIG_PROBE_PATH, bin + "/probe");
  fs::create_symlink(bin + "/probe", links + "/probe");
  std::ofstream(bin + "/kest_corvane.json")
      << R"({"portal_url":"https://file.test","terms_url":"https://file.test/terms",)"
      << R"("support_contact":"","auto_update":false})";
  // A decoy beside the link: its address would appear if the link were not resolved.
  std::ofstream(links + "/kest_corvane.json") << R"({"portal_url":"https://wrong-folder.test"})";

  auto got = probe(links + "/probe", "HOME=" + home + " KEST_TERMS_URL=https://env.test/terms");
  EXPECT_EQ(got["BaseDir"], bin);
  EXPECT_EQ(got["StateDir"], home + "/.config/kest-corvane");
  EXPECT_TRUE(fs::is_directory(home + "/.config/kest-corvane"));
  EXPECT_EQ(got["PortalURL"], "https://file.test");
  EXPECT_EQ(got["TermsURL"], "https://env.test/terms");
  // The file holds an empty "support_contact", which must not erase the default.
  EXPECT_EQ(got["SupportContact"], DefaultConfig().SupportContact);
  EXPECT_EQ(got["PortalPublicKey"], PortalPublicKeyPinned);
  EXPECT_EQ(got["AutoUpdate"], "false");
  EXPECT_EQ(got["HeartbeatInterval"], "300000000000");

  // The shell removes the quotes but keeps the spaces, so the word is trimmed by the code under
  // test. It overrides the file's false, while the empty KEST_PORTAL_URL leaves the file's address
  // standing.
  got = probe(bin + "/probe", "HOME=" + home + " KEST_AUTO_UPDATE=' YES ' KEST_PORTAL_URL=");
  EXPECT_EQ(got["PortalURL"], "https://file.test");
  EXPECT_EQ(got["AutoUpdate"], "true");

  // Without the file, the defaults.
  fs::remove(bin + "/kest_corvane.json");
  got = probe(bin + "/probe", "HOME=" + home);
  EXPECT_EQ(got["PortalURL"], DefaultConfig().PortalURL);
  EXPECT_EQ(got["TermsURL"], "");
  EXPECT_EQ(got["AutoUpdate"], "true");
}

// Whatever stands beside the executable in the file's place, loading returns at once with the
// defaults and says why the file was not used; a link to a regular file is followed.
TEST(LoadTest, HostileFileBesideTheExecutableIsNotWaitedFor) {
  for (const testing::Hostile h : testing::kHostileFiles) {
    TempDir tmp;
    const std::string home = tmp.path() + "/home";
    fs::create_directories(home);
    fs::copy_file(CONFIG_PROBE_PATH, tmp.path() + "/probe");
    ASSERT_TRUE(testing::PlantHostile(tmp.path() + "/kest_corvane.json", h)) << testing::HostileName(h);
    // If loading waited on the planted file, the probe would not end and this call would hang
    // instead of failing.
    auto got = probe(tmp.path() + "/probe", "HOME=" + home);
    EXPECT_EQ(got["PortalURL"], DefaultConfig().PortalURL) << testing::HostileName(h);
    // The reason must be empty for the dangling link and only there: opening it fails as a missing
    // file does, with an errno, which `Load` does not record.
    EXPECT_EQ(got["ConfigFileRefused"].empty(), h == testing::Hostile::kDanglingLink)
        << testing::HostileName(h) << ": " << got["ConfigFileRefused"];
  }
  TempDir tmp;
  fs::copy_file(CONFIG_PROBE_PATH, tmp.path() + "/probe");
  std::ofstream(tmp.path() + "/placed.json") << R"({"portal_url":"https://linked.test"})";
  fs::create_symlink(tmp.path() + "/placed.json", tmp.path() + "/kest_corvane.json");
  EXPECT_EQ(probe(tmp.path() + "/probe", "HOME=" + tmp.path())["PortalURL"], "https://linked.test");
}

TEST(PathsTest, FilesLiveInTheirFolders) {
  Config c;
  c.BaseDir = "/opt/kest-corvane";
  c.StateDir = "/home/ann/.config/kest-corvane";
  EXPECT_EQ(ConfigFilePath(c), "/opt/kest-corvane/kest_corvane.json");
  EXPECT_EQ(LogPath(c), "/home/ann/.config/kest-corvane/corvane.log");
  EXPECT_EQ(MachineIDPath(c), "/home/ann/.config/kest-corvane/machine_id");
  EXPECT_EQ(TermsAcceptedPath(c), "/home/ann/.config/kest-corvane/terms_accepted");
  EXPECT_EQ(LangPath(c), "/home/ann/.config/kest-corvane/lang");
  EXPECT_EQ(RendezvousPath(c), "/home/ann/.config/kest-corvane/window");
}

// Cleaning works on the text alone: "/a/b/.." and "c" join to "/a/b/../c", which becomes "/a/c". A
// ".." at the root stays at the root, while a leading ".." in a relative path has nothing to
// cancel and is kept.
TEST(PathsTest, JoinCleans) {
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {".", ".config", ".config"},   // the relative state folder when no home is known
      {"/home/ann/", "x", "/home/ann/x"},
      {"/a/b/..", "c", "/a/c"},
      {"", "lang", "lang"},
      {"/", "..", "/"},
      {"../up", "f", "../up/f"},
  };
  for (const auto& tc : cases) EXPECT_EQ(JoinPath(tc.a, tc.b), tc.want) << tc.a << " + " << tc.b;
}

}  // namespace
}  // namespace corvane::config
