#include "lan/service.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

#include "base/time.hpp"
#include "lan/auth.hpp"

namespace corvane::lan {

using namespace detail;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// One handshake: the request line, the stages of the refusal table, the reply line, and the
// hand-over of an admitted connection.
class Service::Handshake final : public LineConn {
 public:
  Handshake(std::shared_ptr<Service> svc, Socket socket, const tcp::endpoint& peer, std::uint64_t id)
      : LineConn(svc, *svc->port_, std::move(socket), peer, id), svc_(std::move(svc)) {}

  void Run() { ReadLine(svc_->opts_.ReadTimeout); }

  // The admitted connection as a Session; the socket leaves this object, and the port's count,
  // in blocking mode, as a taker would expect of a socket it is handed.
  Session TakeSession() {
    error_code ignored;
    socket_.non_blocking(false, ignored);
    return Session{Release(), token_.Role, token_, remote()};
  }
  void CloseWaiting() { Close(); }
  // False once the port closed it to make room for a quieter source.
  bool IsOpen() const { return socket_.is_open(); }

 private:
  std::shared_ptr<Handshake> self() { return std::static_pointer_cast<Handshake>(shared_from_this()); }

  void OnReadError(std::string text) override { deny("read_error", std::move(text)); }

  void OnFault(const std::string& what) override {
    svc_->audit("handler_error", {{"remote", remote()}, {"error", what}});
  }

  void OnLine(std::string line) override {
    auto judged = JudgeAuthLine(line, svc_->cfg_.PortalPublicKeyB64, svc_->opts_.Clock->Wall(), svc_->ledger_);
    if (auto* refusal = std::get_if<Refusal>(&judged)) return deny(std::move(refusal->stage), std::move(refusal->error));
    token_ = std::move(std::get<rbac::RoleToken>(judged));
    // From here on the nonce stays used, whatever follows.
    if (svc_->cfg_.Unattended) return admit();
    if (!svc_->cfg_.OnConnect) return deny("prompt_denied", std::string(kOperatorDenied));
    ask();
  }

  // Asks OnConnect; its answer comes back to the loop. An answer callback dropped without a
  // call counts as no.
  void ask() {
    struct Prompt {
      explicit Prompt(std::shared_ptr<Handshake> h) : handshake(std::move(h)) {}
      ~Prompt() {
        if (!answered.exchange(true)) {
          const LoopExecutor loop = handshake->svc_->loop_;
          net::post(loop, [h = std::move(handshake)] { h->answered(false); });
        }
      }
      std::shared_ptr<Handshake> handshake;
      std::atomic<bool> answered{false};
    };
    auto prompt = std::make_shared<Prompt>(self());
    std::function<void(bool)> answer = [prompt](bool yes) {
      if (prompt->answered.exchange(true)) return;
      net::post(prompt->handshake->svc_->loop_, [h = prompt->handshake, yes] { h->answered(yes); });
    };
    prompt.reset();
    svc_->cfg_.OnConnect(token_.Role, remote(), std::move(answer));
  }

  void answered(bool yes) {
    // Closed meanwhile (a fault while asking, or the port made room): nothing more to say.
    if (!IsOpen()) return;
    guarded([&] {
      if (!yes) return deny("prompt_denied", std::string(kOperatorDenied));
      admit();
    });
  }

  void admit() {
    svc_->indicator(true);
    svc_->audit("session_start", {{"role", token_.Role},
                                  {"subject", token_.Subject},
                                  {"remote", remote()},
                                  {"unattended", svc_->cfg_.Unattended}});
    // The read deadline was cleared when the line was complete; the admission line has none.
    reply_ = EncodeAuthReply("ok", svc_->cfg_.DeviceName, "");
    net::async_write(socket_, net::buffer(reply_), [self = self()](const error_code& ec, std::size_t) {
      self->guarded([&] {
        if (ec) {
          // Stop closed it meanwhile: the service has nothing more to say.
          if (self->svc_->stop_.load()) return self->Close();
          self->svc_->audit("session_write_error",
                            {{"remote", self->remote()}, {"error", self->opErrorText("write", ec.message())}});
          self->Close();
          return;
        }
        std::string().swap(self->reply_);
        self->svc_->offer(self);
      });
    });
  }

  void deny(std::string stage, std::string error) {
    AuditFields fields{{"remote", remote()}, {"stage", std::move(stage)}};
    if (!error.empty()) fields.emplace("error", std::move(error));
    svc_->audit("auth_denied", std::move(fields));
    timer_.expires_after(svc_->opts_.WriteTimeout);
    timer_.async_wait([self = self()](const error_code& ec) {
      if (!ec && !self->written_) self->guarded([&] { self->Close(); });
    });
    // A failure to write is ignored; the connection closes either way.
    net::async_write(socket_, net::buffer(DeniedReply()), [self = self()](const error_code&, std::size_t) {
      self->guarded([&] {
        self->written_ = true;
        self->Close();
      });
    });
  }

  std::shared_ptr<Service> svc_;
  rbac::RoleToken token_;
  std::string reply_;
  bool written_ = false;
};

Service::Service(Private, LoopExecutor loop, ServiceConfig cfg, ServiceOptions options)
    : loop_(loop),
      cfg_(std::move(cfg)),
      opts_(std::move(options)),
      ledger_(newNonceLedger(*opts_.Clock)),
      ln_(loop),
      acceptRetry_(loop) {}

std::shared_ptr<Service> NewService(LoopExecutor loop, ServiceConfig cfg, ServiceOptions options) {
  return std::make_shared<Service>(Service::Private{}, loop, std::move(cfg), std::move(options));
}

Result<void> Service::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("lan: service listen: the service is stopped");
    if (started_) return Fail("lan: service listen: the service is already started");
    started_ = true;
  }
  if (cfg_.Port < 0 || cfg_.Port > 65535) {
    return Fail("lan: service listen: listen tcp: address " + std::to_string(cfg_.Port) + ": invalid port");
  }
  if (Result<void> r = listenTCP(ln_, opts_.ListenAddress, static_cast<std::uint16_t>(cfg_.Port)); !r) {
    return Fail(Error::Wrap("lan: service listen: ", r.error()));
  }
  port_.emplace(loop_, opts_.MaxLine, opts_.MaxPerSource, opts_.MaxConnections);
  error_code ec;
  const auto local = ln_.local_endpoint(ec);
  {
    std::lock_guard lock(mu_);
    if (!ec) addr_ = local;
  }
  net::post(loop_, [self = shared_from_this()] {
    if (!self->stop_.load()) self->acceptLoop();
  });
  return {};
}

std::optional<boost::asio::ip::tcp::endpoint> Service::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

void Service::Stop() {
  std::deque<std::shared_ptr<Handshake>> waiting;
  std::deque<std::function<void(Session)>> takers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop_.store(true);
    waiting.swap(waiting_);
    takers.swap(takers_);
  }
  // Should the loop never run this, the handler's destruction still drops the waiting sessions,
  // and with them their hold on the service.
  net::dispatch(loop_, [self = shared_from_this(), waiting = std::move(waiting)]() mutable {
    self->closeAll(std::move(waiting));
  });
}

void Service::closeAll(std::deque<std::shared_ptr<Handshake>> waiting) {
  error_code ec;
  ln_.close(ec);
  acceptRetry_.cancel();
  for (auto& h : waiting) h->CloseWaiting();
  if (port_) port_->CloseAll();
}

void Service::TakeSession(std::function<void(Session)> taker) {
  net::dispatch(loop_, [self = shared_from_this(), taker = std::move(taker)]() mutable {
    std::shared_ptr<Handshake> h;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
      // A waiting session the port closed to make room is no longer offered.
      while (!self->waiting_.empty() && !self->waiting_.front()->IsOpen()) self->waiting_.pop_front();
      if (self->waiting_.empty()) {
        self->takers_.push_back(std::move(taker));
        return;
      }
      h = std::move(self->waiting_.front());
      self->waiting_.pop_front();
    }
    taker(h->TakeSession());
  });
}

void Service::offer(std::shared_ptr<Handshake> h) {
  if (OnSession) {
    net::post(loop_, [self = shared_from_this(), s = h->TakeSession()]() mutable { self->OnSession(std::move(s)); });
    return;
  }
  std::function<void(Session)> taker;
  {
    std::lock_guard lock(mu_);
    if (closed_) return h->CloseWaiting();
    if (takers_.empty()) {
      waiting_.push_back(std::move(h));
      return;
    }
    taker = std::move(takers_.front());
    takers_.pop_front();
  }
  net::post(loop_, [taker = std::move(taker), s = h->TakeSession()]() mutable { taker(std::move(s)); });
}

void Service::audit(const std::string& event, AuditFields fields) const {
  if (cfg_.Audit) cfg_.Audit(event, fields);
}

void Service::indicator(bool on) const {
  if (cfg_.Indicator) cfg_.Indicator(on);
}

void Service::acceptLoop() {
  auto self = shared_from_this();
  detail::acceptLoop(
      self, ln_, peer_, acceptRetry_, backoff_, stop_,
      [self](Socket socket, const tcp::endpoint& peer) {
        self->failing_ = false;
        self->port_->Admit(
            std::move(socket), peer,
            [&](Socket s, const tcp::endpoint& p, std::uint64_t id) {
              return std::make_shared<Handshake>(self, std::move(s), p, id);
            },
            [](const std::shared_ptr<Handshake>& h) { h->Run(); });
      },
      [self](const error_code& ec) { self->onAcceptError(ec); });
}

void Service::onAcceptError(const error_code& ec) {
  // Audited once at the start of a streak of failures and then at most once per period, so
  // that a listener out of descriptors does not flood the log.
  const auto now = SteadyClock::now();
  if (!failing_ || now - lastAcceptAudit_ >= opts_.AcceptErrorRepeat) {
    std::string where;
    if (auto a = Addr()) where = endpointText(*a);
    audit("accept_error", {{"error", "accept tcp " + where + ": accept4: " + lowerFirst(ec.message())}});
    lastAcceptAudit_ = now;
  }
  failing_ = true;
}

}  // namespace corvane::lan
