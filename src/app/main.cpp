// The kest-corvane executable: first the descriptors it inherited go, then the raw test of the
// command line, then start-up.
#include <string>
#include <vector>

#include "app/confine.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
  corvane::app::CloseInheritedDescriptors();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
  const bool console_only = corvane::app::consoleOnlyRequested(args);
  return corvane::app::run(args, console_only);
}
