// The window server: the small HTTP server on the loopback interface behind the customer's
// window, and its JSON API under "/api/".
//
// The page is handed out only with this run's token in its address, every answer carries a
// strict set of security headers, and a request addressed to any other host than
// "ADDRESS:PORT" (a random address of 127.0.0.0/8, drawn for each run) is refused. Static files and the page come from the compiled-in folder web/.
// Where the kernel can tell who connects, a connection from any account but the agent's own is
// closed at the accept, unread (ui/peer_account.hpp); the token is then the second line of
// defence.
//
// Connections are served asynchronously on the agent's one loop, so an idle connection costs
// no thread; what blocks (asking the portal about a code, writing the customer's choices to
// disk) runs on the runtime's pool and hands its answer back, so a state poll never waits
// behind it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/limits.hpp"
#include "base/loop.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "portal/outcome.hpp"
#include "ui/embedded.hpp"
#include "ui/http_util.hpp"
#include "ui/page.hpp"
#include "ui/state.hpp"

namespace corvane::ui {

class Exchange;
struct Request;
using ExchangePtr = std::shared_ptr<Exchange>;

// The program that opens an address in the customer's browser.
inline constexpr std::string_view kBrowserOpener = "xdg-open";

// How long the server waits on a client. The defaults are the agent's; tests shorten them.
struct ServerTimeouts {
  std::chrono::milliseconds Head{limits::kWindowHeadTime};            // reading a request's head
  std::chrono::milliseconds Request{limits::kWindowRequestTime};      // reading the whole request
  std::chrono::milliseconds Write{limits::kWindowWriteTime};          // from the head to the answer sent
  std::chrono::milliseconds Idle{limits::kWindowIdleConnectionTime};  // a kept-alive connection unused
};

// What start-up hands to the server.
struct Options {
  corvane::Loops* Runtime = nullptr;                        // required: the loop, the pool, the disk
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
  std::string Browser{kBrowserOpener};                      // program that opens the window
  // The forwarding file that the browser is given instead of the one-time launch address
  // (MintLaunch); empty: none is written, and the address goes to the terminal alone.
  std::string LaunchFilePath;
  // The loopback address to listen on; empty: one of 127.0.0.0/8 drawn for this run
  // (RandomLoopbackAddress), so that the window's origin is new to the browser.
  std::string Address;
  int Port = 0;                                             // 0: a port the system picks
};

// Starts `program` with `address` as its one argument and returns its process id without
// waiting for it: standard input and output on /dev/null, no descriptor of ours, no signal
// blocked or ignored. The caller reaps it or leaves that to whoever inherits it. Fails with
// "PROGRAM: " and the system's reason when it cannot be started. Any thread.
Result<int> StartBrowser(const std::string& program, const std::string& address);

// Looks up a compiled-in file by its name under "web/".
using FileTree = std::function<std::optional<std::string_view>(std::string_view name)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Making the server (server.cpp).

  // Builds the server around the compiled-in page "web/index.html". Fails with
  // "ui: the window's page is missing from this build: ..." when the page is absent, and as
  // `newWithIndex` otherwise. The server is shared because a join in flight keeps it alive
  // until the join client has answered.
  static Result<std::shared_ptr<Server>> New(Options options);

  // Builds the server around `page` and the files of `files`: makes the token, the one-time
  // launch address and the rendezvous secret, fills the token into the page, reads the catalogue
  // "web/i18n.json" (the languages, the page's texts and those of the pages for an outdated
  // address and a used launch address) and the table "web/views.json", and loads the persisted language and terms acceptance into the state (silently
  // ignoring what cannot be read). Fails with "ui: Options.Runtime is required",
  // "ui: Options.State is required",
  // "ui: index.html carries no %%TOKEN%% placeholder" or "ui: no random token: ...".
  // `New` is its caller; tests give their own page and files (empty: the compiled-in ones,
  // which are also sent in their stored gzip form with validators; a test's own are sent plain).
  static Result<std::shared_ptr<Server>> newWithIndex(std::string_view page, Options options,
                                                      FileTree files = nullptr);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listening, serving and stopping (listener.cpp).

  // Stops serving at once when Shutdown was not called.
  ~Server();

  // Listens on Options.Address and Options.Port (an address of 127.0.0.0/8 drawn for this run,
  // drawn again should it be taken, and a port the system picks), checks
  // on a connection to itself that the kernel tells which account connects (logging "ui: this
  // computer cannot tell which account connects to the window; other accounts are kept out by
  // the token alone" and serving every account where it does not), and starts serving on the
  // loop; returns at once. Fails with "ui: listen: ...". Call once, before the other operations
  // below and before the agent confines itself (the lookup's socket is opened here); not
  // thread-safe against them.
  Result<void> Start();

  // The listener's port; 0 before Start.
  int Port() const;

  // Stops accepting, closes idle connections, lets answers in progress finish until
  // `deadline`, then closes every connection. Returns "context deadline exceeded" when
  // connections were still busy at the deadline. Does nothing when Start never ran or Shutdown
  // ran before. Needs the loop running; not to be called from the loop, a handler or a hook.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Serves an already connected stream socket as if the listener had accepted it, and takes
  // `fd`. The account check is skipped: the socket was handed over, not accepted from a
  // stranger, and need not be TCP. Needs Start. The window's fuzz target feeds raw bytes
  // through it.
  void ServeSocket(int fd);

  // The window's addresses, its browser and the routing of a request (server.cpp).

  // "http://ADDRESS:PORT/?t=TOKEN", the address of the window.
  std::string URL() const;

  // "http://ADDRESS:PORT/open/L", the current one-time launch address: its first GET is
  // answered 303 See Other to "/?t=TOKEN" with "Clear-Site-Data"; any other L, 403 and a short
  // page in the customer's language (SmallPage). A second GET of the real L is an alarm, since the
  // customer's browser asks once: the token is replaced (the window opened with the old one
  // stops working), the log says so, and it gets that page too. L is 128 random bits in
  // unpadded base64url, made in newWithIndex and anew by each MintLaunch. Thread-safe.
  std::string LaunchURL() const;

  // Makes a fresh one-time launch address (the one before it no longer opens anything) and
  // writes Options.LaunchFilePath, whole and owner-only (0600), as a small page that sends the
  // browser on to it. Returns the file's path, which is what the browser is given: neither the
  // token nor the launch address is ever on a command line, where every account on this
  // computer can read it for as long as the browser runs. Fails with "ui: no random token: ..."
  // or "ui: the browser's forwarding file: ..." (no file configured, or the write failed); the
  // fresh address is in force all the same. Needs Start; writes to disk, so call it from
  // start-up or the pool, never from the loop.
  Result<std::string> MintLaunch();

  // "ADDRESS:PORT", the only Host the window answers; empty before Start.
  const std::string& Host() const { return hostWant_; }

  // The secret that a new start of the program presents to "POST /reopen" (body
  // {"secret": S}) to bring this window back instead of opening a second one: the window then
  // mints a fresh launch address and its forwarding file (MintLaunch) and answers
  // {"ok": true}, and the new start gives the browser that file. 32 characters of unpadded
  // base64url, made once in newWithIndex; compared in constant time, and a wrong or missing one
  // is answered 403 and changes nothing. It never leaves the process but through the owner-only
  // file that start-up writes (app/rendezvous.hpp).
  const std::string& RendezvousSecret() const { return rendezvous_; }

  // Mints a launch address (MintLaunch) and starts the browser at its forwarding file without
  // waiting for it. When the file cannot be written or the browser cannot be started, the
  // one-time address is written to standard error for the customer, and the log gets the
  // address without it.
  void OpenBrowser();

  // The window's token now: this run's, until a reused launch address replaces it. Thread-safe.
  std::string Token() const;

  // Routes one request; the transport calls it on the loop.
  void ServeHTTP(const ExchangePtr& ex);

 private:
  struct Net;  // the listener, the HTTP connections and the server's threads (listener.cpp)

  // Construction, the persisted choices, the page, the static files and the launch address
  // (server.cpp).
  Server(Options options, std::string token, std::string launch, std::string rendezvous,
         std::string index, bool useNonce, FileTree files, Catalogue catalogue);

  // Where a launch address stands: not used yet, used once (the window opened), or used again
  // (the alarm was raised).
  enum class LaunchUse { kFresh, kUsed, kAlarmed };

  static bool pageCarriesNonceAttribute(std::string_view page);
  void loadPersisted();
  bool tokenMatches(std::string_view candidate) const;
  void serveIndex(const ExchangePtr& ex);
  void serveStatic(const ExchangePtr& ex, std::string_view name);
  void serveLaunch(const ExchangePtr& ex, std::string_view key);
  void serveReopen(const ExchangePtr& ex);
  // The language of the window's pages for this request's browser: the customer's choice when
  // one was made, else the browser's (WindowLang).
  std::string windowLang(const Request& req) const;
  Result<void> openBrowser(const std::string& address);
  void reapWhenDone(int pid);
  void logf(const std::string& message) const { opts_.Logger->Printf(message); }
  // Logs that a launch address was refused: the first time, then at most once a minute with
  // the count of those left out, so that a page that asks again and again cannot fill the log
  // and cannot use the line up either. On the loop only.
  void logLaunchRefused();

  // Running work off the loop, and the owner's hooks (api.cpp).

  // Runs a hook of the owner's (OnJoined, OnQuit) unless Shutdown has begun. Shutdown waits for
  // a hook in progress, so once it returns no hook runs any more and the owner may destroy what
  // the hooks refer to, even while a join or the quit timer is still under way.
  void callHook(const std::function<void()>& hook);
  // Runs `work` on the runtime's pool, keeping the server alive until it is done. Answers may
  // be sent from there: `Exchange::Reply` hands them to the loop.
  void onPool(std::function<void()> work);
  // The same on the runtime's disk worker, for the customer's files: a choice is saved at once
  // even while portal calls hold every thread of the pool.
  void onDisk(std::function<void()> work);
  void runOn(boost::asio::io_context::executor_type where, std::function<void()> work);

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
  mutable std::mutex secretsMu_;  // guards token_, launch_, launchUse_ and revoked_
  std::string token_;
  std::string launch_;  // the L of the current one-time launch address
  LaunchUse launchUse_ = LaunchUse::kFresh;
  bool revoked_ = false;  // no new token could be made after an alarm: no token matches
  // The page with its script and style sheet written in, and its placeholders: the token is
  // filled in for each answer, as it can change.
  const std::string index_;
  const std::string rendezvous_;  // what a new start presents to "/reopen"
  const bool useNonce_;
  const FileTree files_;
  // The stored gzip forms and validators of the compiled-in files; empty when a test gave files
  // of its own, which are then sent plain. Set in newWithIndex, only read afterwards.
  const StoredFile* (*stored_)(std::string_view name) = nullptr;
  // The whole catalogue, read once: it fills the page and writes the small pages (SmallPage).
  const Catalogue catalogue_;
  // What the page shows for a state ("web/views.json"), read once for the first paint. Set in
  // newWithIndex, only read afterwards.
  ViewTable views_;
  // Whether the language in the state is one the customer chose (in this run or an earlier one),
  // rather than the state's English default: only a choice outweighs the browser's languages.
  std::atomic<bool> langChosen_{false};
  // The refused launch addresses' log line. On the loop only.
  MinuteLines launchRefusals_;
  // The refused requests for the window's rendezvous, the same way. On the loop only.
  MinuteLines reopenRefusals_;
  std::shared_ptr<Net> srv_;  // set by Start
  std::string hostWant_;      // "ADDRESS:PORT", set by Start
  // Admits one join at a time: taken on the loop, given back on the pool once the join's
  // outcome is in the state and before its answer is sent, so that a client that sends its next
  // join as soon as it has the answer never finds it taken.
  std::atomic<bool> joinBusy_{false};
  std::once_flag quitOnce_;
  std::shared_mutex hooksMu_;
  bool closed_ = false;  // guarded by hooksMu_; set by Shutdown
};

}  // namespace corvane::ui
