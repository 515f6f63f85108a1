// The kest-corvane executable: the raw test of the command line, then start-up.
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
  const bool console_only = corvane::app::consoleOnlyRequested(args);
  return corvane::app::run(args, console_only);
}
