/*
 * Turns the LAN records into JSON text and back. The readers bind member names to fields and let
 * the JSON record reader fill them, then add the checks it cannot make, such as the magic or the
 * request type. Replies are assembled by hand, with each value passed through the JSON quoting.
 */
#include "lan/wire.hpp"

#include "json/json.hpp"

namespace corvane::lan {

const Error ErrNoAuthToken = Error::Fixed("no auth token");

std::string EncodeBeacon(const Peer& self) {
  const json::Value v = json::Value::Object({
      {"name", json::Value::String(self.Name)},
      {"user", json::Value::String(self.User)},
      {"role", json::Value::String(self.Role)},
      {"device_code", json::Value::String(self.DeviceCode)},
      {"service_port", json::Value::Integer(self.ServicePort)},
      {"magic", json::Value::String(std::string(BeaconMagic))},
  });
  return json::Write(v);
}

std::optional<Beacon> DecodeBeacon(std::string_view datagram) {
  Beacon b;
  Result<void> read = json::DecodeRecord(datagram, false,
                                         {{"name", &b.Name},
                                          {"user", &b.User},
                                          {"role", &b.Role},
                                          {"device_code", &b.DeviceCode},
                                          {"service_port", &b.ServicePort},
                                          {"magic", &b.Magic}});
  // A record without a magic leaves the field empty and fails here too, so the comparison covers
  // both absent and wrong values.
  if (!read || b.Magic != BeaconMagic) return std::nullopt;
  return b;
}

Result<Message> DecodeMessage(std::string_view line) {
  Message m;
  Result<void> read = json::DecodeRecord(line, false, {{"from", &m.From}, {"text", &m.Text}, {"at", &m.At}});
  if (!read) return Fail(read.error());
  return m;
}

// Failures of the parser, the record reader and the token reader all become the one fixed error,
// which keeps their details from the caller.
Result<rbac::SignedToken> DecodeAuthRequest(std::string_view line) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return Fail(ErrNoAuthToken);
  std::string type;
  std::optional<json::Value> token;
  if (!json::DecodeRecord(*v, {{"type", &type}, {"token", &token}})) return Fail(ErrNoAuthToken);
  // An empty optional means the member was absent, while an explicit null may arrive as a value,
  // so both are tested. An empty object passes on to the token reader.
  if (type != "auth" || !token || token->isNull()) return Fail(ErrNoAuthToken);
  Result<rbac::SignedToken> t = rbac::DecodeSignedToken(*token);
  if (!t) return Fail(ErrNoAuthToken);
  return t;
}

std::string EncodeAuthReply(std::string_view type, std::string_view device, std::string_view reason) {
  std::string out;
  out.reserve(32 + device.size() + reason.size());
  out += "{\"type\":";
  json::AppendQuoted(out, type, true);
  if (!device.empty()) {
    out += ",\"device\":";
    json::AppendQuoted(out, device, true);
  }
  if (!reason.empty()) {
    out += ",\"reason\":";
    json::AppendQuoted(out, reason, true);
  }
  // Line feeds inside the values were escaped by the quoting, so this is the only raw one and
  // marks the end of the reply.
  out += "}\n";
  return out;
}

const std::string& DeniedReply() {
  // Built once, on the first call; the reference stays valid for later callers.
  static const std::string line = EncodeAuthReply("denied", "", "denied");
  return line;
}

}  // namespace corvane::lan
