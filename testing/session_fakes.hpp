// Stand-ins for the session plug points, for tests. Each writes what it is asked into one
// shared call log, so a test can check the order in which transports and capturers are reached.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/session.hpp"

namespace corvane::session {

using Calls = std::vector<std::string>;

class FakeTransport final : public Transport {
 public:
  FakeTransport(std::shared_ptr<Calls> calls, std::string code)
      : calls_(std::move(calls)), code_(std::move(code)) {}
  void Close() override { calls_->push_back("close " + code_); }
  void SendControl(std::string_view name, bool on) override {
    calls_->push_back(code_ + " " + std::string(name) + (on ? " on" : " off"));
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::string code_;
};

class FakeCapturer final : public Capturer {
 public:
  explicit FakeCapturer(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  // Always fails, so every test also proves that a failing stop does not hold teardown up.
  Result<void> Stop() override {
    calls_->push_back("stop capturer");
    return Fail("capturer: device gone");
  }

 private:
  std::shared_ptr<Calls> calls_;
};

}  // namespace corvane::session
