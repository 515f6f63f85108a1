// Test helper: prints what `Load` builds for the process it runs in, one "Field=value" line per
// field, so a test can run it from a folder of its choosing with an environment of its choosing.
#include <cstdio>
#include <string>

#include "config/config.hpp"

int main() {
  const corvane::config::Config c = corvane::config::Load();
  const std::string out = "PortalURL=" + c.PortalURL + "\nPortalPublicKey=" + c.PortalPublicKey +
                          "\nSupportContact=" + c.SupportContact +
                          "\nAutoUpdate=" + (c.AutoUpdate ? "true" : "false") +
                          "\nTermsURL=" + c.TermsURL +
                          "\nHeartbeatInterval=" + std::to_string(c.HeartbeatInterval.count()) +
                          "\nBaseDir=" + c.BaseDir + "\nStateDir=" + c.StateDir +
                          "\nConfigFileRefused=" + c.ConfigFileRefused + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
