// One request and its answer as the window's handlers see them, apart from the HTTP
// transport that carries them. The transport (connection.cpp) reads the request head, hands an
// Exchange to `Server::ServeHTTP`, reads the body only when a handler asks for it, and writes
// the one answer. Keeping the handlers behind this seam keeps the HTTP library in the
// transport's files.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvane::ui {

// The head of a request.
struct Request {
  std::string method;  // as sent, such as "GET"
  std::string host;    // the Host header, or the authority of an absolute request target
  std::string path;    // the percent-decoded path, such as "/app.css"
  std::string query;   // the raw text after the first "?", without it
  std::string token;   // the first "X-Corvane-Token" header, empty when missing
  std::string acceptLanguage;  // the first "Accept-Language" header, empty when missing
  std::string acceptEncoding;  // every "Accept-Encoding" header, joined by ", "; empty when none
  std::string secFetchSite;    // the first "Sec-Fetch-Site" header, empty when missing
  std::string secFetchMode;    // the first "Sec-Fetch-Mode" header, empty when missing
  std::string secFetchDest;    // the first "Sec-Fetch-Dest" header, empty when missing
};

// An answer. Header names compare without regard to case; Set replaces earlier values.
// The transport adds "Content-Length" with the body's size unless a handler set one, sends no
// body for "HEAD" (the headers stay as for "GET"), and none with status 204.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the header, or nullptr.
  const std::string* Get(std::string_view name) const;
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Request& request() const = 0;

  // Reads the whole body, failing when it is longer than `limit` bytes, when the connection
  // breaks or when the request's time runs out. `done` runs once, on the connection's own
  // executor. Call at most once, and before Reply.
  virtual void ReadBody(std::size_t limit, std::function<void(Result<std::string>)> done) = 0;

  // Says that the request carried the window's token, so its connection is the customer's
  // browser's: at the cap on connections, strangers' connections give way before it. On the
  // loop, before Reply.
  virtual void MarkCustomer() = 0;

  // Sends the answer. Exactly once per request; any thread may call it. When the body was
  // never read the connection is closed after the answer instead of being kept alive.
  virtual void Reply(Response response) = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;

}  // namespace corvane::ui
