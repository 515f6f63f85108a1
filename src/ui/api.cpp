// The window API: the JSON routes under "/api/" through which the page reads the state,
// accepts the terms, picks a language, sends the engineer's code and asks the agent to quit.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/fs.hpp"
#include "base/limits.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "portal/code.hpp"
#include "ui/exchange.hpp"
#include "ui/http_util.hpp"
#include "ui/server.hpp"

namespace corvane::ui {
namespace {

// The page's requests are a few dozen bytes; this bounds what a stranger can make us hold.
constexpr std::size_t kMaxBody = limits::kWindowBodyBytes;

// Long enough for the page to receive the quit answer before the agent starts stopping.
constexpr std::chrono::milliseconds kQuitDelay{300};

// The customer's choices are private; a file the customer opened up keeps the bits they gave it.
constexpr fs::WriteMode kChoiceMode{.mode = 0600, .keepExisting = true};

constexpr std::string_view kMsgBusy = "Still checking the last code. Wait a moment.";
constexpr std::string_view kMsgTermsFirst = "Accept the terms of use first.";

// An answer object with its members in the order ok, message, reason, session; the texts
// appear only when they are not empty.
json::Value answer(bool ok, std::string_view message = {}, std::string_view reason = {},
                   std::string_view session = {}) {
  json::Value v = json::Value::Object();
  v.set("ok", json::Value::Bool(ok));
  if (!message.empty()) v.set("message", json::Value::String(std::string(message)));
  if (!reason.empty()) v.set("reason", json::Value::String(std::string(reason)));
  if (!session.empty()) v.set("session", json::Value::String(std::string(session)));
  return v;
}

Response jsonResponse(int status, const json::Value& value) {
  Response r;
  securityHeaders(r, "");
  r.Set("Content-Type", "application/json; charset=utf-8");
  r.status = status;
  r.body = json::Write(value) + "\n";
  return r;
}

}  // namespace

void Server::serveAPI(const ExchangePtr& ex, std::string_view route) {
  // The token comes before the route, so a stranger learns nothing about which routes exist.
  if (!tokenMatches(ex->request().token)) {
    writeJSON(ex, 403, answer(false, "forbidden"));
    return;
  }
  ex->MarkCustomer();
  if (route == "state") {
    if (allow(ex, "GET")) writeJSON(ex, 200, ToJSON(opts_.State->Snapshot()));
  } else if (route == "terms") {
    if (allow(ex, "POST")) handleTerms(ex);
  } else if (route == "lang") {
    if (allow(ex, "POST")) handleLang(ex);
  } else if (route == "join") {
    if (allow(ex, "POST")) handleJoin(ex);
  } else if (route == "quit") {
    if (allow(ex, "POST")) handleQuit(ex);
  } else {
    writeJSON(ex, 404, answer(false, "not found"));
  }
}

bool Server::allow(const ExchangePtr& ex, std::string_view method) {
  if (ex->request().method == method) return true;
  Response r = jsonResponse(405, answer(false, "method not allowed"));
  r.Set("Allow", method);
  ex->Reply(std::move(r));
  return false;
}

void Server::readJSON(const ExchangePtr& ex,
                      std::function<Result<void>(const json::Value&)> decode,
                      std::function<void()> next) {
  ex->ReadBody(kMaxBody, [ex, decode = std::move(decode), next = std::move(next)](
                             Result<std::string> body) {
    bool good = false;
    if (body) {
      // Only the first value counts; whatever follows it is never looked at.
      auto value = json::ParseFirst(*body);
      good = value && decode(*value).has_value();
    }
    if (!good) {
      writeJSON(ex, 400, answer(false, "bad request"));
      return;
    }
    next();
  });
}

void Server::writeJSON(const ExchangePtr& ex, int status, const json::Value& value) {
  ex->Reply(jsonResponse(status, value));
}

void Server::handleTerms(const ExchangePtr& ex) {
  auto accepted = std::make_shared<bool>(false);
  readJSON(
      ex,
      [accepted](const json::Value& v) { return json::DecodeRecord(v, {{"accepted", accepted.get()}}); },
      [this, ex, accepted] {
        if (!*accepted) {
          writeJSON(ex, 400, answer(false, "The terms have to be accepted to continue."));
          return;
        }
        onDisk([this, ex] {
          if (!opts_.TermsAcceptedPath.empty()) {
            json::Value record = json::Value::Object({
                {"accepted", json::Value::Bool(true)},
                {"accepted_at", json::Value::String(FormatRFC3339(Now()))},
                {"agent_version", json::Value::String(opts_.AgentVersion)},
                {"terms_version", json::Value::String(opts_.TermsVersion)},
            });
            auto written = fs::WriteWhole(opts_.TermsAcceptedPath,
                                          json::Write(record, json::WriteOptions{.indent = 2}) + "\n",
                                          kChoiceMode);
            if (!written) {
              logf("ui: could not write " + opts_.TermsAcceptedPath + ": " + written.error().message());
              writeJSON(ex, 500,
                        answer(false,
                               "Your answer could not be saved on this computer. Close KEST "
                               "Corvane and start it again, then try once more."));
              return;
            }
          }
          opts_.State->SetAcceptedTerms(true);
          logf("ui: terms accepted");
          writeJSON(ex, 200, answer(true));
        });
      });
}

void Server::handleLang(const ExchangePtr& ex) {
  auto lang = std::make_shared<std::string>();
  readJSON(
      ex, [lang](const json::Value& v) { return json::DecodeRecord(v, {{"lang", lang.get()}}); },
      [this, ex, lang] {
        std::string code(TrimSpace(*lang));
        if (!IsLangCode(code)) {
          writeJSON(ex, 400, answer(false, "That is not a language code."));
          return;
        }
        onDisk([this, ex, code = std::move(code)] {
          if (!opts_.LangPath.empty()) {
            // The choice still holds for this run when it cannot be kept for the next.
            auto written = fs::WriteWhole(opts_.LangPath, code + "\n", kChoiceMode);
            if (!written) {
              logf("ui: could not write " + opts_.LangPath + ": " + written.error().message());
            }
          }
          opts_.State->SetLang(code);
          langChosen_ = true;
          writeJSON(ex, 200, answer(true));
        });
      });
}

void Server::handleJoin(const ExchangePtr& ex) {
  struct Body {
    std::string caseNumber;
    std::string code;
  };
  auto body = std::make_shared<Body>();
  readJSON(
      ex,
      [body](const json::Value& v) {
        return json::DecodeRecord(v, {{"caseNumber", &body->caseNumber}, {"code", &body->code}});
      },
      [this, ex, body] {
        // The page never offers the code before the terms are accepted; a client that skips
        // them does not reach the portal in the customer's name.
        if (!opts_.State->Snapshot().AcceptedTerms) {
          writeJSON(ex, 200, answer(false, kMsgTermsFirst, "terms"));
          return;
        }
        std::string code = portal::NormalizeCode(body->code);
        if (code.empty()) {
          writeJSON(ex, 200, answer(false, "Type the code your engineer read out.", "empty"));
          return;
        }
        if (!opts_.Join) {
          writeJSON(ex, 200,
                    answer(false,
                           "This build of the program cannot start a session. Ask your engineer "
                           "for the latest version.",
                           "untrusted"));
          return;
        }
        if (joinBusy_.exchange(true)) {
          writeJSON(ex, 200, answer(false, kMsgBusy, "busy"));
          return;
        }
        opts_.State->BeginCheck("Checking the code with KEST...");
        std::string caseNumber(TrimSpace(body->caseNumber));
        // The portal call takes up to the join client's time-out; on the pool it holds up no
        // other connection.
        onPool([this, ex, caseNumber = std::move(caseNumber), code = std::move(code)] {
          // The flag goes however this ends: a portal call or a hook that throws must not leave
          // every later join "busy" for the rest of the run.
          struct Release {
            std::atomic<bool>& busy;
            ~Release() { busy = false; }
          } release{joinBusy_};
          State& state = *opts_.State;
          portal::Outcome out = opts_.Join(caseNumber, code);
          json::Value reply;
          if (out.OK) {
            state.SetCapability(out.Capability);
            state.SetCase(out.Company, out.Case);
            state.SetSession("joining", "Your engineer has been told. Waiting for them to connect.", "");
            logf("ui: code accepted by the portal for case " + LogSafe(out.Case) + " (" +
                 LogSafe(out.Company) +
                 "), capability=" + out.Capability);
            if (opts_.OnJoined) callHook([&] { opts_.OnJoined(out); });
            reply = answer(true, {}, {}, state.Session());
          } else {
            if (out.Reason == portal::kReasonRefused) {
              state.SetSession("refused", out.Message, "refused");
            } else {
              state.SetSession("error", out.Message, out.Reason);
            }
            logf("ui: join not accepted (" + out.Reason + ")");
            reply = answer(false, out.Message, out.Reason);
          }
          joinBusy_ = false;
          writeJSON(ex, 200, reply);
        });
      });
}

void Server::handleQuit(const ExchangePtr& ex) {
  writeJSON(ex, 200, answer(true));
  std::call_once(quitOnce_, [this] {
    logf("ui: quit requested from the window");
    if (!opts_.OnQuit) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(opts_.Runtime->Loop(), kQuitDelay);
    timer->async_wait([timer, weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->callHook(self->opts_.OnQuit);
    });
  });
}

void Server::onPool(std::function<void()> work) { runOn(opts_.Runtime->Pool(), std::move(work)); }

void Server::onDisk(std::function<void()> work) { runOn(opts_.Runtime->Disk(), std::move(work)); }

void Server::runOn(boost::asio::io_context::executor_type where, std::function<void()> work) {
  // The job keeps the server alive until it is done; only an owner that dropped the server
  // without Shutdown can leave it without one, and then there is nobody left to answer.
  std::shared_ptr<Server> self = weak_from_this().lock();
  if (!self) return;
  // What the job holds (the connection among it) is let go on the loop, where connections live
  // and end, and never on the worker.
  boost::asio::post(where, [self = std::move(self), work = std::move(work)]() mutable {
    work();
    boost::asio::post(self->opts_.Runtime->Loop(), [done = std::move(work)] {});
  });
}

void Server::callHook(const std::function<void()>& hook) {
  std::shared_lock lock(hooksMu_);
  if (!closed_) hook();
}

}  // namespace corvane::ui
