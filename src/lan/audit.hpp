// The host service's audit events as its callback receives them, and their text in the log.
#pragma once

#include <map>
#include <string>
#include <variant>

namespace corvane::lan {

// An audit field's value: a text, or a boolean ("unattended").
using AuditValue = std::variant<std::string, bool>;
// An audit event's fields, in ascending key order.
using AuditFields = std::map<std::string, AuditValue>;

// The fields as the log writes them: "map[", the "key:value" pairs in ascending key order
// separated by single spaces, then "]"; a boolean as true or false.
std::string FormatAuditFields(const AuditFields& fields);

}  // namespace corvane::lan
