/*
 * Gives a test a directory of its own, which is removed with its contents when the object goes.
 */
#include "base/test_support.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace corvane::testing {

TempDir::TempDir() {
  // `mkdtemp` replaces the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Takes an error code so that a failed removal does not throw out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::testing
