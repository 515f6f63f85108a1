// The update check: asks the support portal whether a newer release exists on the "stable"
// channel.
//
// The portal answers with an update manifest inside a signed envelope; the manifest is believed
// only when its signature verifies against the portal key (the same test and canonical form as
// join answers, with the manifest's own texts, and without a freshness test). A release is
// reported only when its version is strictly newer than ours by a dotted-number comparison.
// Nothing is downloaded or installed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace corvane::updater {

// A newer release, as the manifest describes it.
struct Info {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;
  bool Mandatory = false;
};

// The envelope of an update answer as read: the "data" member (nullopt when absent) and the
// "signature" text (empty when absent).
struct SignedManifest {
  std::optional<json::Value> Data;
  std::string Signature;
};

// Set the fields once, then call `Check`; the object is never changed by it, so any thread may
// call it, though the agent checks from one thread, one check at a time.
struct Updater {
  std::string PortalURL;       // base address, with or without trailing "/"
  std::string PublicKeyB64;    // the portal's Ed25519 public key, standard Base64
  std::string CurrentVersion;  // our own version: sent, compared, and named in the User-Agent
  std::chrono::nanoseconds HTTPTimeout{0};  // the whole exchange; zero or negative: 20 seconds
  std::stop_token Stop;        // ends a check in flight early, as unreachable, when the agent stops

  // One check. Success: an Info when a strictly newer release is offered, nullopt when the
  // manifest offers nothing newer or no version at all. Failure, texts as given:
  //   "updater: building request: %w", "updater: portal unreachable: %w",
  //   "updater: bad portal response: %w" (body not JSON, unreadable, or cut at 1 MiB),
  //   an error of kind envelope::kSignatureError from the signature test (no key, malformed
  //   envelope, bad key, bad encoding, "could not canonicalize manifest: %v",
  //   "update manifest signature invalid"),
  //   "updater: malformed manifest data: %w" (the signed data is not an object).
  // The HTTP status is not examined: any status whose body is a signed envelope goes on to the
  // signature test. Blocks for at most the time-out.
  Result<std::optional<Info>> Check() const;

  // One exchange: POSTs `request` as compact JSON to PortalURL (trailing "/" removed) + `path`
  // and reads the first JSON value of the answer (through a 1 MiB cut) as an envelope. Fails
  // with the "updater: building request", "portal unreachable" or "bad portal response" errors.
  Result<SignedManifest> post(std::string_view path, const json::Value& request) const;
};

// The dotted parts of `version` as integers: split at every ".", each part without surrounding
// white space read as an optionally signed decimal; a part that does not read so (empty, with a
// letter, too large for 64 bits) counts as 0. "1..2" is {1, 0, 2}; "" is {0}.
std::vector<std::int64_t> versionTuple(std::string_view version);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`, part by part, a missing part
// counting as 0 (so "1.2" equals "1.2.0").
int compareVersions(std::string_view a, std::string_view b);

// True when `offered` is strictly newer than `current`.
bool isNewer(std::string_view offered, std::string_view current);

// The member's text when it is a JSON string; otherwise (missing, other type) empty.
std::string getString(const json::Value& manifest, std::string_view name);

// JSON true, or a number whose literal text is a base-10 64-bit integer other than 0; false
// for everything else (1.0, "true", null, a missing member).
bool getBool(const json::Value& manifest, std::string_view name);

}  // namespace corvane::updater
