// Whole-file reads and writes for the agent's small files (configuration, identifier, choices).
// Thread-safe; the caller decides what a failure means.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace corvane {

// The whole content of the file at `path`. Fails with "open PATH: ..." or "read PATH: ...".
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file at `path` (with `mode` when it is created) and writes `data`.
// Fails with "open PATH: ...", "write PATH: ..." or "close PATH: ...".
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to `fd`, going on after partial writes and interruptions. Fails with the
// system's message (its errno kept) when a write fails.
Result<void> WriteAll(int fd, std::string_view data);

}  // namespace corvane
