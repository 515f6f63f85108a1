#include "session/session.hpp"

#include <algorithm>
#include <utility>

namespace corvane::session {

const Error ErrNotFound = Error::Fixed("session: not found");

std::string String(Mode mode) {
  switch (mode) {
    case Mode::kView:
      return "view";
    case Mode::kControl:
      return "control";
  }
  return "mode(" + std::to_string(static_cast<int>(mode)) + ")";
}

Manager::Manager()
    : Random([](std::size_t n) { return RandomBytes(n); }) {}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

AddResult Manager::Add(std::string_view code) {
  std::lock_guard lock(mu_);
  std::string id = newID();
  entry fresh;
  fresh.visible.ID = id;
  fresh.visible.Name = std::string(code);
  fresh.visible.Code = std::string(code);
  fresh.visible.CreatedAt = Clock->Wall();
  entry& s = sessions_.insert_or_assign(id, std::move(fresh)).first->second;
  order_.push_back(id);
  if (activeID_.empty()) {
    activeID_ = id;
    s.visible.Active = true;
  }
  applyThrottleLocked(s);
  auto live = goLiveLocked(s);
  if (!live) return AddResult{clone(s), live.error()};
  return AddResult{clone(s), std::nullopt};
}

Result<void> Manager::Close(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(ErrNotFound);
  teardownLocked(it->second);
  const std::string key = it->first;
  sessions_.erase(it);
  if (auto pos = std::find(order_.begin(), order_.end(), key); pos != order_.end()) {
    order_.erase(pos);
  }
  if (activeID_ == key) {
    activeID_.clear();
    // The oldest remaining session takes over; it keeps whatever live state it had.
    if (!order_.empty()) {
      entry& next = sessions_.at(order_.front());
      activeID_ = next.visible.ID;
      next.visible.Active = true;
      applyThrottleLocked(next);
    }
  }
  return {};
}

Result<void> Manager::SetMode(std::string_view id, Mode mode) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(ErrNotFound);
  entry& s = it->second;
  s.visible.Mode = mode;
  if (s.visible.Live && s.transport) s.transport->SendControl("full_control", mode == Mode::kControl);
  return {};
}

std::string Manager::ActiveID() const {
  std::lock_guard lock(mu_);
  return activeID_;
}

std::vector<Session> Manager::List() const {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(clone(sessions_.at(id)));
  return out;
}

Result<void> Manager::goLiveLocked(entry& s) {
  if (s.visible.Live) return {};
  if (NewTransport) {
    auto transport = NewTransport(s.visible.Code);
    if (!transport) {
      return Fail(Error::Wrap("session " + s.visible.ID + ": transport: ", transport.error()));
    }
    s.transport = std::move(*transport);
  }
  if (NewCapturer) {
    auto capturer = NewCapturer();
    if (!capturer) {
      // A session that cannot capture must not keep a half-open line to the engineer.
      if (s.transport) {
        s.transport->Close();
        s.transport.reset();
      }
      return Fail(Error::Wrap("session " + s.visible.ID + ": capturer: ", capturer.error()));
    }
    s.capturer = std::move(*capturer);
  }
  s.visible.Live = true;
  if (s.transport) {
    s.transport->SendControl("full_control", s.visible.Mode == Mode::kControl);
    if (s.visible.Recording) s.transport->SendControl("recording", true);
  }
  return {};
}

void Manager::teardownLocked(entry& s) {
  // The capturer stops first so that no frame is pushed into a transport that is closing.
  if (s.capturer) {
    (void)s.capturer->Stop();
    s.capturer.reset();
  }
  if (s.transport) {
    s.transport->Close();
    s.transport.reset();
  }
  s.visible.Live = false;
}

int Manager::fpsForLocked(const entry& s) const {
  return s.visible.Active ? activeFPS_ : backgroundFPS_;
}

void Manager::applyThrottleLocked(entry& s) {
  s.visible.FPS = fpsForLocked(s);
  s.visible.Paused = s.visible.FPS <= 0;
}

Session Manager::clone(const entry& s) { return s.visible; }

std::string Manager::newID() {
  if (Random) {
    auto bytes = Random(16);
    if (bytes && bytes->size() == 16) return HexLower(*bytes);
  }
  // Two fall-backs within one tick of a coarse clock would share a key, and the second session
  // would overwrite the first one's record while its transport is still open; so the number
  // only ever grows. Starting above zero also keeps it a plain run of digits.
  std::int64_t nanos = DiffNanos(Clock->Wall(), Time{});
  if (nanos <= lastFallbackNanos_) nanos = lastFallbackNanos_ + 1;
  lastFallbackNanos_ = nanos;
  return "t" + std::to_string(nanos);
}

}  // namespace corvane::session
