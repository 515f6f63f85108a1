// The files of the folder web/ (page, style sheet, script, language catalogue), compiled into
// the executable at build time. Nothing is read from disk at run time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::ui {

// The bytes of the compiled-in file `name`, such as "web/index.html"; names are
// case-sensitive and folders are not files. The view stays valid for the whole run.
// Thread-safe.
std::optional<std::string_view> EmbeddedFile(std::string_view name);

// The names of all compiled-in files, in ascending order.
std::vector<std::string_view> EmbeddedNames();

}  // namespace corvane::ui
