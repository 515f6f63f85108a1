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
  if (!read || b.Magic != BeaconMagic) return std::nullopt;
  return b;
}

std::optional<std::pair<std::string, Peer>> PeerFromDatagram(std::string_view datagram, std::string_view ip,
                                                             std::string_view selfDeviceCode,
                                                             Clock::SteadyTime now) {
  std::optional<Beacon> b = DecodeBeacon(datagram);
  if (!b || b->DeviceCode == selfDeviceCode) return std::nullopt;
  std::string key = b->DeviceCode.empty() ? std::string(ip) : b->DeviceCode;
  Peer p{std::move(b->Name), std::move(b->User), std::move(b->Role), std::move(b->DeviceCode),
         b->ServicePort,     std::string(ip),    now};
  return std::pair{std::move(key), std::move(p)};
}

bool PeerTable::Store(std::string key, Peer peer) {
  auto it = peers_.find(key);
  if (it != peers_.end()) {
    it->second = std::move(peer);
    return true;
  }
  if (peers_.size() >= cap_) return false;
  peers_.emplace(std::move(key), std::move(peer));
  return true;
}

std::size_t PeerTable::Reap(Clock::SteadyTime now) {
  return std::erase_if(peers_, [now](const auto& entry) { return !entry.second.Online(now); });
}

std::vector<Peer> PeerTable::Snapshot() const {
  std::vector<Peer> out;
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  return out;
}

Result<Message> DecodeMessage(std::string_view line) {
  Message m;
  Result<void> read = json::DecodeRecord(line, false, {{"from", &m.From}, {"text", &m.Text}, {"at", &m.At}});
  if (!read) return Fail(read.error());
  return m;
}

Result<rbac::SignedToken> DecodeAuthRequest(std::string_view line) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return Fail(ErrNoAuthToken);
  std::string type;
  std::optional<json::Value> token;
  if (!json::DecodeRecord(*v, {{"type", &type}, {"token", &token}})) return Fail(ErrNoAuthToken);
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
  out += "}\n";
  return out;
}

LineAssembler::Status LineAssembler::Feed(std::string_view piece) {
  if (status_ != Status::kNeedMore) return status_;
  const std::size_t lf = piece.find('\n');
  const std::size_t take = lf == std::string_view::npos ? piece.size() : lf + 1;
  if (take > max_ - line_.size()) {
    status_ = Status::kTooLong;
    std::string().swap(line_);
    return status_;
  }
  line_.append(piece.substr(0, take));
  if (lf != std::string_view::npos) {
    status_ = Status::kLine;
  } else if (line_.size() == max_) {
    // Full without a line feed: no further byte can end the line within the bound.
    status_ = Status::kTooLong;
    std::string().swap(line_);
  }
  return status_;
}

}  // namespace corvane::lan
