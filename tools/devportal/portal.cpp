/*
 * Turns an HTTP request into a reply, applying test knobs that bend the answer in chosen ways.
 * Handle sends admin paths to handleDev; other requests are recorded, routed and then refused,
 * redirected or answered with a signed envelope. Knobs, codes, the request log and the last
 * redirected endpoint are shared between calls and guarded by `mu_`, whereas the two keys are set
 * in the constructor and read without it. Methods ending in Locked expect the caller to hold the
 * mutex. Handle copies the knobs under the lock, so one answer is built from a single consistent
 * set.
 */
#include "devportal/portal.hpp"

#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

namespace corvane::devportal {
namespace {

// Big enough that a client reading at most 1 MiB is cut off long before "data".
constexpr std::size_t kOversizePadding = 2 * 1024 * 1024 + 1;
// Beyond this an offset would leave the years RFC 3339 can write.
constexpr std::int64_t kMaxTimeOffsetS = 3'000'000'000;
// One hour.
constexpr std::int64_t kMaxDelayMs = 3'600'000;

// Without a question mark `find` returns npos, and `substr` then yields the whole target. The
// result is a view into the argument, so it must not outlive it.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The origin-form target of a redirect location: an absolute URL loses its scheme and
// authority; a path stays as it is.
std::string_view targetOf(std::string_view location) {
  auto scheme = location.find("://");
  if (scheme == std::string_view::npos) return location;
  auto slash = location.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : location.substr(slash);
}

// The reply's delay is not touched here. Handle adds it afterwards for the session and update
// endpoints, so admin replies do not wait.
Reply jsonReply(unsigned status, const json::Value& body) {
  Reply r;
  r.response.result(status);
  r.response.set(http::field::content_type, "application/json");
  r.response.body() = json::Write(body);
  return r;
}

Reply errorReply(unsigned status, std::string message) {
  return jsonReply(status, json::Value::Object({{"error", json::Value::String(std::move(message))}}));
}

// HTTP requires a 405 answer to list the permitted methods in Allow.
Reply methodNotAllowed(std::string_view allow) {
  Reply r = errorReply(405, "method not allowed");
  r.response.set(http::field::allow, allow);
  return r;
}

Result<json::Value> parseObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(Error::Wrap("request body is not JSON: ", v.error()));
  if (!v->isObject()) return Fail("request body is not a JSON object");
  return v;
}

// Works on the number's literal text, so no value is rounded through a double. Both bounds are
// inclusive.
Result<std::int64_t> readInt(std::string_view name, const json::Value& v, std::int64_t lo,
                             std::int64_t hi) {
  const std::string& lit = v.text();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // The whole literal must be consumed: for 1.5 parsing stops at the dot and for 1e3 at the
  // letter, so both are refused. A number too large for 64 bits sets `ec` and gets the same
  // message. The type check is needed because the text of the string "5" would parse as well.
  if (!v.isNumber() || ec != std::errc() || end != lit.data() + lit.size()) {
    return Fail(std::string(name) + " must be an integer");
  }
  if (n < lo || n > hi) {
    return Fail(std::string(name) + " must lie between " + std::to_string(lo) + " and " +
                std::to_string(hi));
  }
  return n;
}

// There is no coercion: 0, 1 and "true" are refused.
Result<bool> readBool(std::string_view name, const json::Value& v) {
  if (!v.isBool()) return Fail(std::string(name) + " must be true or false");
  return v.asBool();
}

Result<std::string> readString(std::string_view name, const json::Value& v) {
  if (!v.isString()) return Fail(std::string(name) + " must be a string");
  return v.text();
}

using KnobSetter = std::function<Result<void>(Knobs&, const Knobs&, const json::Value&)>;

// Builds a setter for one member. A JSON null puts the default back, and a bad value returns an
// error before the field is written. The lambda copies its captures because it outlives this call;
// `name` is a view, so it must refer to text that lives as long as the setter, as the literals in
// knobSetters do. The bounds must fit T, since the checked number is cast without a further test.
template <typename T>
KnobSetter intKnob(T Knobs::*field, std::string_view name, std::int64_t lo, std::int64_t hi) {
  return [=](Knobs& k, const Knobs& d, const json::Value& v) -> Result<void> {
    if (v.isNull()) {
      k.*field = d.*field;
      return {};
    }
    auto n = readInt(name, v, lo, hi);
    if (!n) return Fail(n.error());
    k.*field = static_cast<T>(*n);
    return {};
  };
}

KnobSetter boolKnob(bool Knobs::*field, std::string_view name) {
  return [=](Knobs& k, const Knobs& d, const json::Value& v) -> Result<void> {
    if (v.isNull()) {
      k.*field = d.*field;
      return {};
    }
    auto b = readBool(name, v);
    if (!b) return Fail(b.error());
    k.*field = *b;
    return {};
  };
}

// Serves both plain and optional string members. For an optional one, an empty string is a real
// override, while null returns it to the default.
template <typename T>
KnobSetter stringKnob(T Knobs::*field, std::string_view name) {
  return [=](Knobs& k, const Knobs& d, const json::Value& v) -> Result<void> {
    if (v.isNull()) {
      k.*field = d.*field;
      return {};
    }
    auto s = readString(name, v);
    if (!s) return Fail(s.error());
    k.*field = std::move(*s);
    return {};
  };
}

// Built once on first use and shared afterwards. Each key is repeated as the name used in the
// setter's error messages, so the two must be changed together. A knob missing from this table is
// rejected by ApplyKnobs as unknown.
const std::map<std::string, KnobSetter, std::less<>>& knobSetters() {
  static const std::map<std::string, KnobSetter, std::less<>> setters = {
      {"server_time_offset_s",
       intKnob(&Knobs::server_time_offset_s, "server_time_offset_s", -kMaxTimeOffsetS, kMaxTimeOffsetS)},
      {"omit_server_time", boolKnob(&Knobs::omit_server_time, "omit_server_time")},
      {"sign_with_other_key", boolKnob(&Knobs::sign_with_other_key, "sign_with_other_key")},
      {"state", stringKnob(&Knobs::state, "state")},
      {"capability", stringKnob(&Knobs::capability, "capability")},
      {"refuse_message", stringKnob(&Knobs::refuse_message, "refuse_message")},
      // 1xx answers are interim, so a client would wait on for the real one.
      {"status", intKnob(&Knobs::status, "status", 200, 599)},
      {"delay_ms", intKnob(&Knobs::delay_ms, "delay_ms", 0, kMaxDelayMs)},
      {"oversize", boolKnob(&Knobs::oversize, "oversize")},
      {"raw_body", stringKnob(&Knobs::raw_body, "raw_body")},
      // 0 switches redirects off again.
      {"redirect_status",
       [](Knobs& k, const Knobs& d, const json::Value& v) -> Result<void> {
         if (v.isNull()) {
           k.redirect_status = d.redirect_status;
           return {};
         }
         auto n = readInt("redirect_status", v, 0, 399);
         if (!n) return Fail(n.error());
         // The range check above lets 0 to 399 through, and this line removes 1 to 299. So 0 and
         // 307 pass, while 200 is refused.
         if (*n != 0 && *n < 300) return Fail("redirect_status must be 0 or a 3xx status");
         k.redirect_status = static_cast<int>(*n);
         return {};
       }},
      {"redirect_to", stringKnob(&Knobs::redirect_to, "redirect_to")},
      {"update_version", stringKnob(&Knobs::update_version, "update_version")},
      {"update_mandatory",
       [](Knobs& k, const Knobs&, const json::Value& v) -> Result<void> {
         // Any JSON value is allowed here, null included: the manifest carries it as it is.
         k.update_mandatory = v;
         return {};
       }},
  };
  return setters;
}

// Keeps "not set" apart from "set to an empty string": the first is shown as null, the second as
// "".
json::Value optionalString(const std::optional<std::string>& s) {
  return s ? json::Value::String(*s) : json::Value::Null();
}

// Sixteen random bytes give 32 hex digits.
Result<std::string> freshSessionID() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return HexLower(*bytes);
}

// HTTP forbids a body on these two statuses. Sent anyway, its bytes could be taken for the start
// of the next response on the connection.
bool statusHasNoBody(unsigned status) { return status == 204 || status == 304; }

}  // namespace

// Empty fields keep the defaults of CodeEntry, so `123,,Acme` sets the code and the company and
// leaves the case alone. Spaces are not trimmed, and since there is no escaping, a field cannot
// contain a comma.
Result<CodeEntry> ParseCodeFlag(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    // Runs for the last field too, before the break, so text without a comma yields one part and
    // `parts[0]` exists for any input, the empty text included.
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() > 4) return Fail("devportal: --code takes at most CODE,CASE,COMPANY,CAPABILITY");
  if (parts[0].empty()) return Fail("devportal: --code needs a code");
  CodeEntry e;
  e.code = parts[0];
  if (parts.size() > 1 && !parts[1].empty()) e.case_id = parts[1];
  if (parts.size() > 2 && !parts[2].empty()) e.company = parts[2];
  if (parts.size() > 3 && !parts[3].empty()) e.capability = parts[3];
  return e;
}

Result<std::string> RandomCode() {
  // Rejection sampling keeps every code equally likely: 4e9 is the largest multiple of 1e9
  // below 2^32.
  for (;;) {
    auto bytes = RandomBytes(4);
    if (!bytes) return Fail(bytes.error());
    std::uint32_t n = 0;
    // Joins the four bytes into one 32-bit number, first byte highest.
    for (std::uint8_t b : *bytes) n = (n << 8) | b;
    // About 7 percent of draws are thrown away and repeated. Without that, codes up to 294967295
    // would come up slightly more often than the rest.
    if (n >= 4'000'000'000u) continue;
    std::string digits = std::to_string(n % 1'000'000'000u);
    // Pads to nine digits: a draw of 3,000,000,042 leaves 42 after the modulo and becomes
    // 000000042.
    return std::string(9 - digits.size(), '0') + digits;
  }
}

// Works on a copy and assigns it only after the last member has been accepted, so a failure
// halfway leaves `knobs` as it was. Members that the patch does not name keep their current value
// and do not go back to the default.
Result<void> ApplyKnobs(Knobs& knobs, const Knobs& defaults, const json::Value& patch) {
  if (!patch.isObject()) return Fail("knobs must be a JSON object");
  Knobs next = knobs;
  const auto& setters = knobSetters();
  for (const auto& [name, value] : patch.members()) {
    auto it = setters.find(name);
    if (it == setters.end()) return Fail("unknown knob " + Quote(name));
    if (auto ok = it->second(next, defaults, value); !ok) return ok;
  }
  knobs = std::move(next);
  return {};
}

// Uses the same names as the table in knobSetters. A new knob has to be added in both places, or
// it can be set but not seen.
json::Value KnobsToJson(const Knobs& k) {
  return json::Value::Object({
      {"server_time_offset_s", json::Value::Integer(k.server_time_offset_s)},
      {"omit_server_time", json::Value::Bool(k.omit_server_time)},
      {"sign_with_other_key", json::Value::Bool(k.sign_with_other_key)},
      {"state", optionalString(k.state)},
      {"capability", optionalString(k.capability)},
      {"refuse_message", optionalString(k.refuse_message)},
      {"status", json::Value::Integer(k.status)},
      {"delay_ms", json::Value::Integer(k.delay_ms)},
      {"oversize", json::Value::Bool(k.oversize)},
      {"raw_body", optionalString(k.raw_body)},
      {"redirect_status", json::Value::Integer(k.redirect_status)},
      {"redirect_to", json::Value::String(k.redirect_to)},
      {"update_version", json::Value::String(k.update_version)},
      {"update_mandatory", k.update_mandatory},
  });
}

// `knobs_` is copied from `defaults_`. Members are initialised in the order the class declares
// them, so `defaults_` must be declared before `knobs_`. Placing the command-line version in the
// defaults is what lets a reset bring it back.
Portal::Portal(SigningKey key, SigningKey other_key, std::string update_version)
    : key_(std::move(key)),
      other_key_(std::move(other_key)),
      defaults_([&] {
        Knobs d;
        d.update_version = std::move(update_version);
        return d;
      }()),
      knobs_(defaults_) {}

// Takes `mu_` itself, so it must not be called with the lock held. A code that is already known
// has its details replaced.
void Portal::AddCode(CodeEntry entry) {
  std::lock_guard lock(mu_);
  // The key gets its own copy, because the entry that holds the code is moved into the map in the
  // same call.
  std::string code = entry.code;
  codes_.insert_or_assign(std::move(code), std::move(entry));
}

// The caller must hold `mu_`. Handle calls this before it checks the path, method or body, so
// requests that end in 404, 405 or 400 from there are logged too.
void Portal::recordLocked(const Request& request) {
  // Headers keep the order they came in; a repeated header is joined with ", " as HTTP allows.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : request) {
    std::string name = ToLowerASCII(field.name_string());
    std::string value(field.value());
    bool merged = false;
    for (auto& [n, v] : headers) {
      // For example, two X-A headers with the values 1 and 2 become one entry `1, 2` at the
      // position of the first.
      if (n == name) {
        v += ", " + value;
        merged = true;
        break;
      }
    }
    if (!merged) headers.emplace_back(std::move(name), std::move(value));
  }
  json::Value header_object = json::Value::Object();
  for (auto& [n, v] : headers) header_object.set(std::move(n), json::Value::String(std::move(v)));

  // The path entry is the full target with its query. New entries go to the back and the oldest
  // leave at the front.
  requests_.push_back(json::Value::Object({
      {"method", json::Value::String(std::string(request.method_string()))},
      {"path", json::Value::String(std::string(request.target()))},
      {"headers", std::move(header_object)},
      {"body", json::Value::String(request.body())},
  }));
  while (requests_.size() > kRecordedRequests) requests_.pop_front();
}

// The caller must hold `mu_`. The fixed endpoints are compared first, so a redirect aimed at one
// of them does not change what that path serves.
Portal::Endpoint Portal::routeLocked(std::string_view path) const {
  if (path == "/api/v1/pubkey") return Endpoint::kPubkey;
  if (path == "/api/v1/session") return Endpoint::kSession;
  if (path == "/api/v1/update") return Endpoint::kUpdate;
  // The target of a redirect answers like the endpoint that sent the client there.
  if (!knobs_.redirect_to.empty() && path == pathOf(targetOf(knobs_.redirect_to))) {
    return last_redirected_;
  }
  return Endpoint::kNone;
}

Reply Portal::Handle(const Request& request) {
  const std::string_view target = request.target();
  const std::string_view path = pathOf(target);
  // Admin calls branch off before recording, redirects and delays. A knob setting therefore cannot
  // lock a test out of the calls that undo it.
  if (path.starts_with("/_dev/")) return handleDev(request, path);

  Endpoint endpoint;
  Knobs knobs;
  bool redirect = false;
  {
    std::lock_guard lock(mu_);
    recordLocked(request);
    endpoint = routeLocked(path);
    // The copy lets the lock go before any JSON work or signing, and a knob change made in the
    // meantime affects later requests only.
    knobs = knobs_;
    // A request that already reached the redirect target is served, so a redirect to the same
    // path with another query, or to itself, cannot loop.
    if ((endpoint == Endpoint::kSession || endpoint == Endpoint::kUpdate) &&
        knobs.redirect_status != 0 && target != targetOf(knobs.redirect_to)) {
      redirect = true;
      // Remembered so that a request for the redirect target is answered as this endpoint. With
      // clients being redirected from both endpoints, the latest redirect decides.
      last_redirected_ = endpoint;
    }
  }

  switch (endpoint) {
    case Endpoint::kNone:
      // This answer and those of the key endpoint return before the delay is set, so the delay
      // knob does not slow them.
      return errorReply(404, "not found");
    case Endpoint::kPubkey:
      if (request.method() != http::verb::get) return methodNotAllowed("GET");
      return jsonReply(200, json::Value::Object({{"public_key", json::Value::String(key_.PublicKeyB64())}}));
    case Endpoint::kSession:
    case Endpoint::kUpdate:
      break;
  }

  Reply reply;
  if (redirect) {
    // A redirect is sent before the method or the body is looked at. Those checks happen in
    // handleSigned, once the client arrives at the target.
    reply = jsonReply(static_cast<unsigned>(knobs.redirect_status),
                      json::Value::Object({{"location", json::Value::String(knobs.redirect_to)}}));
    reply.response.set(http::field::location, knobs.redirect_to);
  } else {
    reply = handleSigned(request, endpoint, knobs);
  }
  // The delay is just noted in the reply and nothing sleeps here, so other requests can be handled
  // in the meantime.
  reply.delay = std::chrono::milliseconds(knobs.delay_ms);
  return reply;
}

Reply Portal::handleSigned(const Request& request, Endpoint endpoint, const Knobs& knobs) {
  if (request.method() != http::verb::post) return methodNotAllowed("POST");
  const auto status = static_cast<unsigned>(knobs.status);

  std::string body;
  // A raw body replaces the whole answer: the request body is not parsed, no code is looked up and
  // nothing is signed. The method check above and the status knob still apply.
  if (knobs.raw_body) {
    body = *knobs.raw_body;
  } else {
    auto req = parseObject(request.body());
    if (!req) return errorReply(400, req.error().message());

    json::Value data = json::Value::Object();
    if (endpoint == Endpoint::kSession) {
      std::optional<CodeEntry> entry;
      {
        std::lock_guard lock(mu_);
        // The entry is copied, so the lock can be released before the session id is drawn and the
        // data is signed.
        if (auto it = codes_.find(req->getString("code")); it != codes_.end()) entry = it->second;
      }
      // Members are set in an order that is not sorted, so a client that verifies the bytes as
      // they came instead of their canonical form fails at once.
      if (entry) {
        auto session_id = freshSessionID();
        if (!session_id) return errorReply(500, session_id.error().message());
        // The state knob replaces the word and nothing else. With it set to "joined", an unknown
        // code still gets the refusal's members, a message and no session id.
        data.set("state", json::Value::String(knobs.state.value_or("joined")));
        data.set("case", json::Value::String(entry->case_id));
        data.set("session_id", json::Value::String(*session_id));
        data.set("company", json::Value::String(entry->company));
        data.set("capability", json::Value::String(knobs.capability.value_or(entry->capability)));
      } else {
        data.set("state", json::Value::String(knobs.state.value_or("refused")));
        data.set("message",
                 json::Value::String(knobs.refuse_message.value_or(std::string(kRefuseMessage))));
      }
      if (!knobs.omit_server_time) {
        // The largest permitted offset, 3,000,000,000 seconds, is 3e18 nanoseconds, which stays
        // below the 64-bit limit of about 9.2e18.
        Time t = AddNanos(Now(), knobs.server_time_offset_s * 1'000'000'000);
        data.set("server_time", json::Value::String(FormatRFC3339Nano(t)));
      }
    } else {
      // An empty version is not special-cased except in the notes: the URL then ends in a hyphen.
      // The hash is taken over the name text and not over any file, so it is stable for a given
      // version.
      const std::string& v = knobs.update_version;
      data.set("version", json::Value::String(v));
      data.set("url", json::Value::String("https://example.invalid/kest-corvane-" + v));
      data.set("sha256", json::Value::String(HexLower(Sha256("kest-corvane-" + v))));
      data.set("notes", json::Value::String("Development build " + (v.empty() ? "(none)" : v) + "."));
      data.set("mandatory", knobs.update_mandatory);
    }

    const SigningKey& signer = knobs.sign_with_other_key ? other_key_ : key_;
    // Padding of 0 is passed when the oversize knob is off.
    auto envelope = SignEnvelope(data, signer, knobs.oversize ? kOversizePadding : 0);
    if (!envelope) return errorReply(500, envelope.error().message());
    body = std::move(*envelope);
  }

  Reply reply;
  reply.response.result(status);
  reply.response.set(http::field::content_type, "application/json");
  // On 204 and 304 the body that was built is dropped. A bad request body or a signing error has
  // already returned its own status by then.
  if (!statusHasNoBody(status)) reply.response.body() = std::move(body);
  return reply;
}

Reply Portal::handleDev(const Request& request, std::string_view path) {
  const http::verb method = request.method();

  if (path == "/_dev/knobs") {
    if (method == http::verb::get) {
      std::lock_guard lock(mu_);
      return jsonReply(200, KnobsToJson(knobs_));
    }
    if (method != http::verb::post) return methodNotAllowed("GET, POST");
    auto patch = parseObject(request.body());
    if (!patch) return errorReply(400, patch.error().message());
    // The lock is held from the change to the reply, so the knobs sent back are the result of this
    // patch and not of a concurrent one.
    std::lock_guard lock(mu_);
    if (auto ok = ApplyKnobs(knobs_, defaults_, *patch); !ok) return errorReply(400, ok.error().message());
    return jsonReply(200, KnobsToJson(knobs_));
  }

  if (path == "/_dev/reset") {
    if (method != http::verb::post) return methodNotAllowed("POST");
    std::lock_guard lock(mu_);
    // The registered codes are not cleared here, so those added at run time stay valid until the
    // process ends.
    knobs_ = defaults_;
    requests_.clear();
    // Back to session, so a redirect target requested before any redirect has been sent answers as
    // the session endpoint.
    last_redirected_ = Endpoint::kSession;
    return jsonReply(200, json::Value::Object({{"ok", json::Value::Bool(true)}}));
  }

  if (path == "/_dev/codes") {
    if (method != http::verb::post) return methodNotAllowed("POST");
    auto req = parseObject(request.body());
    if (!req) return errorReply(400, req.error().message());
    CodeEntry entry;
    // The two arrays are paired by index, so their order must stay the same. An absent or null
    // member leaves the default of CodeEntry in place.
    std::string* targets[] = {&entry.code, &entry.case_id, &entry.company, &entry.capability};
    const char* names[] = {"code", "case", "company", "capability"};
    for (int i = 0; i < 4; ++i) {
      const json::Value* v = req->find(names[i]);
      if (v == nullptr || v->isNull()) continue;
      if (!v->isString()) return errorReply(400, std::string(names[i]) + " must be a string");
      *targets[i] = v->text();
    }
    if (entry.code.empty()) return errorReply(400, "code must be a non-empty string");
    // Built before the entry is moved away, and after the defaults have been filled in, so the
    // caller sees the values that were really registered.
    json::Value echo = json::Value::Object({
        {"code", json::Value::String(entry.code)},
        {"case", json::Value::String(entry.case_id)},
        {"company", json::Value::String(entry.company)},
        {"capability", json::Value::String(entry.capability)},
    });
    // No lock is held at this point, as AddCode locks the mutex itself.
    AddCode(std::move(entry));
    return jsonReply(200, echo);
  }

  if (path == "/_dev/requests") {
    if (method != http::verb::get) return methodNotAllowed("GET");
    std::lock_guard lock(mu_);
    // The entries are copied under the lock, oldest first.
    return jsonReply(200, json::Value::Array(std::vector<json::Value>(requests_.begin(), requests_.end())));
  }

  if (path == "/_dev/token") {
    if (method != http::verb::post) return methodNotAllowed("POST");
    auto req = parseObject(request.body());
    if (!req) return errorReply(400, req.error().message());
    TokenFields f;
    std::pair<const char*, std::string*> fields[] = {
        {"subject", &f.subject}, {"role", &f.role},   {"issued_at", &f.issued_at},
        {"expires_at", &f.expires_at}, {"scope", &f.scope}, {"nonce", &f.nonce},
    };
    // A field that is absent or null keeps the value TokenFields starts with, so the signed token
    // still carries the full set. Other members of the request are ignored.
    for (auto& [name, target] : fields) {
      const json::Value* v = req->find(name);
      if (v == nullptr || v->isNull()) continue;
      if (!v->isString()) return errorReply(400, std::string(name) + " must be a string");
      *target = v->text();
    }
    bool other;
    {
      std::lock_guard lock(mu_);
      // Just the flag is read under the lock; signing takes place after it has been released.
      other = knobs_.sign_with_other_key;
    }
    return [&] {
      Reply r;
      // Tokens honour the choice of key but not the status, delay or oversize knobs, since the
      // reply is built here and does not pass through handleSigned.
      r.response.result(200);
      r.response.set(http::field::content_type, "application/json");
      r.response.body() = SignToken(f, other ? other_key_ : key_);
      return r;
    }();
  }

  return errorReply(404, "not found");
}

}  // namespace corvane::devportal
