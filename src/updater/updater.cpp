/*
 * Sends our version to the portal, has the signature of the answer verified, and only then
 * believes what the manifest says. Check drives the whole path: post returns an envelope nobody
 * has verified yet, the envelope code turns it into canonical text, and the version and field
 * readers work on that text alone. A failure ends the check at its stage, and the prefix of the
 * error tells which stage it was. The Updater's fields are only read, so nothing carries over from
 * one check to the next.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <charconv>

#include "base/strings.hpp"
#include "envelope/envelope.hpp"
#include "portal/http.hpp"

namespace corvane::updater {
namespace {

constexpr std::string_view kUpdatePath = "/api/v1/update";

// An optionally signed run of decimal digits that fits 64 bits, or nothing.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // One sign is taken off by hand because from_chars does not accept a leading "+". A second sign
  // stays in the text and fails the digit test, so "+-1" is refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars would stop quietly at the first character that is not a digit, and a lone "+" or
  // "-" leaves nothing to read, so both are refused here.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read as a negative number so that the most negative 64-bit value fits too.
  std::string text = "-" + std::string(s);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) return n;
  // Without a minus, "9223372036854775808" also arrives here as INT64_MIN; it has no positive
  // 64-bit counterpart, and negating it would overflow.
  if (n == INT64_MIN) return std::nullopt;
  return -n;
}

}  // namespace

std::vector<std::int64_t> versionTuple(std::string_view version) {
  std::vector<std::int64_t> parts;
  for (;;) {
    std::size_t dot = version.find('.');
    // Without a dot, substr takes the whole rest, so the last part is stored before the loop ends.
    // "007." stores 7, then goes round once more with empty text and stores 0.
    parts.push_back(parseInt(TrimSpace(version.substr(0, dot))).value_or(0));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::int64_t> x = versionTuple(a);
  std::vector<std::int64_t> y = versionTuple(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::int64_t xi = i < x.size() ? x[i] : 0;
    std::int64_t yi = i < y.size() ? y[i] : 0;
    // The first differing part decides: "1.10.0" against "1.9.9" gives 1 at the second part, since
    // 10 is greater than 9, where comparing text would say the opposite.
    if (xi != yi) return xi < yi ? -1 : 1;
  }
  return 0;
}

bool isNewer(std::string_view offered, std::string_view current) {
  return compareVersions(offered, current) == 1;
}

std::string getString(const json::Value& manifest, std::string_view name) {
  return manifest.getString(name);
}

bool getBool(const json::Value& manifest, std::string_view name) {
  const json::Value* v = manifest.find(name);
  if (v == nullptr) return false;
  if (v->isBool()) return v->asBool();
  if (!v->isNumber()) return false;
  const std::string& lit = v->text();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // The whole literal must be used up: "1.0" and "1e0" stop after the "1" and give false, "-0"
  // reads as 0, and a number too large for 64 bits sets ec.
  return ec == std::errc() && end == lit.data() + lit.size() && n != 0;
}

Result<SignedManifest> Updater::post(std::string_view path, const json::Value& request) const {
  std::string body = json::Write(request);

  // The answer is read through the same 1 MiB cut as a join answer: a manifest is a few hundred
  // bytes, and an endless body must not hold the agent's memory hostage.
  Result<portal::HttpAnswer> answer =
      portal::PostJSON(portal::PortalAddress(PortalURL, path), body,
                       portal::UserAgent(CurrentVersion), HTTPTimeout,
                       portal::kMaxAnswerBytes, Stop);
  if (!answer) {
    const Error& err = answer.error();
    if (err.HasKind(portal::kRequestUnusable)) return Fail(Error::Wrap("updater: building request: ", err));
    if (err.HasKind(portal::kReadFailed)) return Fail(Error::Wrap("updater: bad portal response: ", err));
    return Fail(Error::Wrap("updater: portal unreachable: ", err));
  }

  Result<json::Value> doc = json::ParseFirst(answer->body);
  if (!doc) return Fail(Error::Wrap("updater: bad portal response: ", doc.error()));
  SignedManifest manifest;
  // A "data" member that holds null is still there: it is signed like any other payload.
  Result<void> record =
      json::DecodeRecord(*doc, {{"data", &manifest.Data}, {"signature", &manifest.Signature}});
  if (!record) return Fail(Error::Wrap("updater: bad portal response: ", record.error()));
  return manifest;
}

Result<std::optional<Info>> Updater::Check() const {
  json::Value request = json::Value::Object({{"channel", json::Value::String("stable")},
                                             {"current_version", json::Value::String(CurrentVersion)}});
  Result<SignedManifest> posted = post(kUpdatePath, request);
  if (!posted) return Fail(posted.error());

  Result<std::string> canonical =
      envelope::verifySignedPayload(posted->Data, posted->Signature, PublicKeyB64,
                                    envelope::kManifestTexts);
  if (!canonical) return Fail(canonical.error());

  Result<json::Value> manifest = json::Parse(*canonical);
  if (!manifest) return Fail(Error::Wrap("updater: malformed manifest data: ", manifest.error()));
  // A signed null reads as an empty manifest; any other non-object is malformed.
  Result<void> shape = json::DecodeRecord(*manifest, {});
  if (!shape) return Fail(Error::Wrap("updater: malformed manifest data: ", shape.error()));

  std::string version = getString(*manifest, "version");
  // An empty version would read as {0}; testing for it first keeps a manifest without a version
  // text from being offered, whatever our own version is.
  if (version.empty() || !isNewer(version, CurrentVersion)) return std::optional<Info>();
  return std::optional<Info>(Info{
      .Version = version,
      .URL = getString(*manifest, "url"),
      .SHA256 = getString(*manifest, "sha256"),
      .Notes = getString(*manifest, "notes"),
      .Mandatory = getBool(*manifest, "mandatory"),
  });
}

}  // namespace corvane::updater
