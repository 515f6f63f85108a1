/*
 * Pins the exact strings the two pure helpers build, with no network exchange.
 */
#include "portal/http.hpp"

#include <gtest/gtest.h>

namespace corvane::portal {
namespace {

TEST(PortalAddressTest, JoinsBaseAndPathWithOneSlash) {
  struct Case {
    std::string_view base, path, want;
  } cases[] = {
      {"https://p.test", "/api/v1/session", "https://p.test/api/v1/session"},
      {"https://p.test/", "/api/v1/session", "https://p.test/api/v1/session"},
      {"https://p.test///", "/api/v1/update", "https://p.test/api/v1/update"},
      {"https://p.test/kest/", "/api/v1/update", "https://p.test/kest/api/v1/update"},
      // Only trailing slashes go: one inside the address stays as it is.
      {"https://p.test//kest", "/api/v1/session", "https://p.test//kest/api/v1/session"},
      {"", "/api/v1/session", "/api/v1/session"},
      {"/", "/api/v1/session", "/api/v1/session"},
  };
  for (const Case& c : cases) {
    // Each row has a different base, so printing it identifies the failing one.
    EXPECT_EQ(PortalAddress(c.base, c.path), c.want) << c.base;
  }
}

TEST(UserAgentTest, NamesTheVersion) {
  EXPECT_EQ(UserAgent("1.1.0"), "KEST-Corvane/1.1.0");
  // An empty version still leaves the product name and its slash.
  EXPECT_EQ(UserAgent(""), "KEST-Corvane/");
}

}  // namespace
}  // namespace corvane::portal
