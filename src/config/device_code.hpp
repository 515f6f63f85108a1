// The device code: the short, human-readable name of this computer that the customer can read
// out to an engineer. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::config {

// "KEST-" and three groups of four upper-case hexadecimal characters taken from
// SHA-256("kest-corvane|" + machine_id): always 19 characters, also for an empty identifier.
// Example: "unknown-machine" -> "KEST-C5E5-1489-AA75".
std::string DeviceCode(std::string_view machine_id);

}  // namespace corvane::config
