// The window server: the small HTTP server on the loopback interface behind the customer's
// window, and its JSON API under "/api/".
//
// The page is handed out only with this run's token in its address, every answer carries a
// strict set of security headers, and a request addressed to any other host than
// "127.0.0.1:PORT" is refused. Static files and the page come from the compiled-in folder web/.
//
// Connections are served asynchronously by one thread of the server's own, so an idle
// connection costs no thread; the one slow step, asking the portal about a code, runs on a
// thread of its own for the time of the call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "portal/outcome.hpp"
#include "ui/state.hpp"

namespace corvane::ui {

class Exchange;
using ExchangePtr = std::shared_ptr<Exchange>;

// How long the server waits on a client. The defaults are the agent's; tests shorten them.
struct ServerTimeouts {
  std::chrono::milliseconds Head{std::chrono::seconds(10)};      // reading a request's head
  std::chrono::milliseconds Request{std::chrono::seconds(30)};   // reading the whole request
  std::chrono::milliseconds Write{std::chrono::seconds(60)};     // from the head to the answer sent
  std::chrono::milliseconds Idle{std::chrono::seconds(120)};     // a kept-alive connection unused
};

// What start-up hands to the server.
struct Options {
  std::shared_ptr<ui::State> State;                         // required
  std::shared_ptr<log::Logger> Logger;                      // none: lines are discarded
  portal::JoinFunc Join;                                    // may be empty
  std::function<void(const portal::Outcome&)> OnJoined;     // told of an accepted code; may be empty
  std::function<void()> OnQuit;                             // called once on a quit request; may be empty
  std::string TermsAcceptedPath;                            // empty: acceptance not persisted
  std::string LangPath;                                     // empty: language not persisted
  std::string AgentVersion;                                 // written into the terms record
  std::string TermsVersion;                                 // written into the terms record
  ServerTimeouts Timeouts;                                  // the agent's values unless a test says otherwise
  std::string Browser = "xdg-open";                         // program that opens an address
};

// Looks up a compiled-in file by its name under "web/".
using FileTree = std::function<std::optional<std::string_view>(std::string_view name)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Builds the server around the compiled-in page "web/index.html". Fails with
  // "ui: the window's page is missing from this build: ..." when the page is absent, and as
  // `newWithIndex` otherwise. The server is shared because a join in flight keeps it alive
  // until the join client has answered.
  static Result<std::shared_ptr<Server>> New(Options options);

  // Builds the server around `page` and the files of `files`: makes the token, fills it into
  // the page, and loads the persisted language and terms acceptance into the state (silently
  // ignoring what cannot be read). Fails with "ui: Options.State is required",
  // "ui: index.html carries no %%TOKEN%% placeholder" or "ui: no random token: ...".
  // `New` is its caller; tests give their own page and files (empty: the compiled-in ones).
  static Result<std::shared_ptr<Server>> newWithIndex(std::string_view page, Options options,
                                                      FileTree files = nullptr);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops serving at once when Shutdown was not called.
  ~Server();

  // Listens on 127.0.0.1 at a port the system picks and starts serving in the background;
  // returns at once. Fails with "ui: listen: ...". Call once, before the other operations
  // below; not thread-safe against them.
  Result<void> Start();

  // "http://127.0.0.1:PORT/?t=TOKEN", the address that opens the window.
  std::string URL() const;

  // Starts the browser at URL without waiting for it. When it cannot be started, the full
  // address is written to standard error for the customer and the log gets the address
  // without the token.
  void OpenBrowser();

  // The listener's port; 0 before Start.
  int Port() const;
  // This run's window token.
  const std::string& Token() const { return token_; }

  // Stops accepting, closes idle connections, lets answers in progress finish until
  // `deadline`, then closes every connection and stops the server's threads. Returns
  // "context deadline exceeded" when connections were still busy at the deadline. Does nothing
  // when Start never ran or Shutdown ran before. Not to be called from a handler or callback.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Routes one request; the transport calls it on the connection's own executor.
  void ServeHTTP(const ExchangePtr& ex);

 private:
  struct Net;  // the listener, the HTTP connections and the server's threads

  Server(Options options, std::string token, std::string index, bool useNonce, FileTree files);

  static bool pageCarriesNonceAttribute(std::string_view page);
  void loadPersisted();
  bool tokenMatches(std::string_view candidate) const;
  void serveIndex(const ExchangePtr& ex);
  void serveStatic(const ExchangePtr& ex, std::string_view name);
  Result<void> openBrowser(const std::string& address);
  void logf(const std::string& message) const { opts_.Logger->Printf(message); }
  // Runs a hook of the owner's (OnJoined, OnQuit) unless Shutdown has begun. Shutdown waits for
  // a hook in progress, so once it returns no hook runs any more and the owner may destroy what
  // the hooks refer to, even while a join or the quit timer is still under way.
  void callHook(const std::function<void()>& hook);

  // The window API (api.cpp).
  void serveAPI(const ExchangePtr& ex, std::string_view route);
  bool allow(const ExchangePtr& ex, std::string_view method);
  void readJSON(const ExchangePtr& ex, std::function<Result<void>(const json::Value&)> decode,
                std::function<void()> next);
  static void writeJSON(const ExchangePtr& ex, int status, const json::Value& value);
  void handleTerms(const ExchangePtr& ex);
  void handleLang(const ExchangePtr& ex);
  void handleJoin(const ExchangePtr& ex);
  void handleQuit(const ExchangePtr& ex);

  const Options opts_;
  const std::string token_;
  const std::string index_;  // the page with the token filled in
  const bool useNonce_;
  const FileTree files_;
  std::unique_ptr<Net> srv_;  // set by Start
  std::string hostWant_;      // "127.0.0.1:PORT", set by Start
  // Admits one join at a time. A semaphore rather than a mutex: the join thread releases what
  // the connection's thread took.
  std::binary_semaphore joinMu_{1};
  std::once_flag quitOnce_;
  std::shared_mutex hooksMu_;
  bool closed_ = false;  // guarded by hooksMu_; set by Shutdown
};

}  // namespace corvane::ui
