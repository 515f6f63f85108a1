// Test support: a server on 127.0.0.1 that answers every request with the same raw bytes and
// then closes the connection. For answers that no honest HTTP server sends, such as a body that
// breaks off before its declared length, or that never ends: with `endless`, that text follows
// the answer again and again, as fast as the client reads, until the client goes away. Serving
// a request line such as "CONNECT host:443", it stands in for a hostile proxy.
//
// Not part of the agent; only test executables link it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace corvane::portal {

class RawAnswerServer {
 public:
  // Listens at once on a port the system picks; aborts when it cannot.
  explicit RawAnswerServer(std::string answer, std::string endless = "");
  ~RawAnswerServer();
  RawAnswerServer(const RawAnswerServer&) = delete;
  RawAnswerServer& operator=(const RawAnswerServer&) = delete;

  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }

 private:
  void serve();

  const std::string answer_;
  const std::string endless_;
  int listen_fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::portal
