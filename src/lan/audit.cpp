/*
 * Builds the log text in one pass over the map, whose order gives the key order; texts go in as
 * they are, without quoting or escaping.
 */
#include "lan/audit.hpp"

namespace corvane::lan {

std::string FormatAuditFields(const AuditFields& fields) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += *text;
    } else {
      out += std::get<bool>(value) ? "true" : "false";
    }
  }
  out += ']';
  return out;
}

}  // namespace corvane::lan
