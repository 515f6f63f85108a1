// Fuzzes what the window server does with a request target before any handler sees it: any
// program on this computer can send one. Nothing may crash, and a path cleaned for the file
// tree must stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "ui/http_util.hpp"

namespace {

// True when `p` has `element` ("." or "..") as one of its slash-separated elements.
bool hasElement(std::string_view p, std::string_view element) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == element) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

void checkCleaned(const std::string& p) {
  const std::string cleaned = corvane::fs::CleanPath(p);
  if (corvane::fs::CleanPath(cleaned) != cleaned) std::abort();
  if (cleaned.empty()) std::abort();
  if (!p.starts_with('/')) return;
  // A rooted path stays rooted and cannot climb out of its root.
  if (!cleaned.starts_with('/')) std::abort();
  if (hasElement(cleaned, "..") || hasElement(cleaned, ".")) std::abort();
  if (cleaned.find("//") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> host;
  std::string_view path, query;
  if (corvane::ui::SplitTarget(input, host, path, query)) {
    // Both parts lie inside the target, and the path never holds the query's "?".
    const char* begin = input.data();
    const char* end = input.data() + input.size();
    if (!path.empty() && (path.data() < begin || path.data() + path.size() > end)) std::abort();
    if (!query.empty() && (query.data() < begin || query.data() + query.size() > end)) std::abort();
    if (path.find('?') != std::string_view::npos) std::abort();
    if (!path.empty() && !path.starts_with('/')) std::abort();
    if (host) {
      if (input.starts_with('/')) std::abort();
      if (host->find_first_of("/?@") != std::string::npos) std::abort();
    } else if (!input.starts_with('/')) {
      std::abort();
    }

    std::optional<std::string> unescaped = corvane::ui::PathUnescape(path);
    if (unescaped) {
      if (unescaped->size() > path.size()) std::abort();
      // As the server looks a file up: under the root, whatever the path holds.
      checkCleaned("/" + *unescaped);
      checkCleaned(*unescaped);
    }
    if (corvane::ui::QueryValue(query, "t").size() > query.size()) std::abort();
  }

  // The helpers are also safe on any bytes, not only on what a split yields.
  (void)corvane::ui::PathUnescape(input);
  (void)corvane::ui::QueryValue(input, "t");
  // The list headers a static file's answer depends on.
  (void)corvane::ui::AcceptsGzip(input);
  checkCleaned(std::string(input));
  return 0;
}
