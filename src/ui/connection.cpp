// One connection of the window's transport: reads a request head through the head parser
// (request_parser.hpp), hands the request to the server, reads the body only when a handler
// asks for it, and writes the one answer. The cap on open connections is kept by Run, since
// the one that makes room is chosen by what only a connection knows of itself.
//
// Any local program can connect, so what a client sends is a budget, never a promise: a
// deadline is armed before every read and write; a head is bounded as a whole and counted in
// the process's byte budget while it arrives (the room its buffers take, not the bytes in them);
// an answered connection keeps neither its request nor a large buffer; a refusal closes its
// connection; at most limits::kWindowConnections are open, the one active longest ago giving
// way to a newcomer, so the customer's browser always gets in; and whatever a step throws ends
// its connection only.
#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "base/budget.hpp"
#include "base/limits.hpp"

#include "ui/exchange.hpp"
#include "ui/request_parser.hpp"
#include "ui/transport.hpp"

namespace corvane::ui::transport {
namespace {

// A browser sends every cookie of 127.0.0.1, whichever local program set it, so a head can be
// large. The buffer grows only as far as a request needs.
constexpr std::size_t kHeaderLimit = limits::kWindowHeadBytes;
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 32 * 1024;
// After an answer to a request whose body we never read, the rest of it is drained for a
// moment so that closing the socket does not reset the connection before the client has
// read the answer.
constexpr auto kLingerTime = limits::kWindowLingerTime;
constexpr std::size_t kLingerBytes = limits::kWindowLingerBytes;
// What a connection keeps of its last answer's buffer for the next one: an API answer fits.
constexpr std::size_t kKeptAnswerRoom = limits::kWindowKeptAnswerBytes;

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(trimBlanks(value));
  out.append("\r\n");
}

// Writes the whole answer into `out` in one piece, so that it leaves in one write. The head is
// the one the HTTP library has always produced for it, byte for byte: the handler's headers in
// their order with a repeated name kept together at its first place and values without
// surrounding blanks, then the length unless the handler gave one, then the Connection header.
// A HEAD answer keeps the GET answer's length and has no body; 1xx, 204 and 304 have neither.
void serializeResponse(const Response& r, bool head, bool keep, bool http10, std::string& out) {
  const unsigned code = static_cast<unsigned>(r.status);
  const bool noBody = r.status == 204 || r.status == 304 || r.status / 100 == 1;
  const auto& fields = r.headers;
  std::size_t size = 64 + (noBody || head ? 0 : r.body.size());
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  out.clear();
  out.reserve(size);

  out.append("HTTP/1.1 ");
  out.push_back(static_cast<char>('0' + code / 100 % 10));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  out.append(http::obsolete_reason(static_cast<http::status>(code)));
  out.append("\r\n");

  bool hasLength = false;
  std::optional<std::string_view> ownConnection;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    bool earlier = false;
    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = beast::iequals(fields[j].first, name);
    if (earlier) continue;
    if (beast::iequals(name, "Connection")) {
      ownConnection = fields[i].second;
      continue;
    }
    if (beast::iequals(name, "Content-Length")) {
      if (noBody) continue;
      hasLength = true;
    }
    appendField(out, name, fields[i].second);
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      if (beast::iequals(fields[j].first, name)) appendField(out, fields[j].first, fields[j].second);
    }
  }
  if (!noBody && !hasLength) {
    out.append("Content-Length: ");
    out.append(std::to_string(r.body.size()));
    out.append("\r\n");
  }

  std::string connection;
  if (keep && http10) {
    connection = "keep-alive";
  } else if (ownConnection) {
    // No handler sets one today; should one, its tokens are merged as they always were.
    http::response<http::empty_body> merged;
    merged.version(11);
    merged.set(http::field::connection, *ownConnection);
    merged.keep_alive(keep);
    if (auto it = merged.find(http::field::connection); it != merged.end()) {
      connection = std::string(it->value());
    }
  } else if (!keep) {
    connection = "close";
  }
  if (!connection.empty()) appendField(out, "Connection", connection);
  out.append("\r\n");
  if (!noBody && !head) out.append(r.body);
}

}  // namespace

class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Hub> hub, Socket socket)
      : hub_(std::move(hub)),
        stream_(std::move(socket)),
        buffer_(kReadBufferLimit),
        held_(stream_.get_executor(), HeldBy::kWindow, [this] { close(); }),
        accepted_(Clock::now()) {}

  ~Connection() override { unlist(); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Called on the loop right after the accept. At the cap, the connection that was active
  // longest ago and has no answer pending makes room: a stranger's first, one that carried the
  // token only when there is no other. A flood of newcomers would otherwise push the customer's
  // kept-alive connection out within a moment of its last poll.
  void Run() {
    // The list changes on the loop alone, so the victim found here is still listed when it closes.
    if (hub_->open.size() >= limits::kWindowConnections) {
      auto victim = std::find_if(hub_->open.begin(), hub_->open.end(),
                                 [](const Connection* c) { return !c->answerPending() && !c->customer_; });
      if (victim == hub_->open.end()) {
        victim = std::find_if(hub_->open.begin(), hub_->open.end(),
                              [](const Connection* c) { return !c->answerPending(); });
      }
      if (victim == hub_->open.end()) {
        error_code ec;
        stream_.socket().close(ec);
        return;
      }
      (*victim)->close();
    }
    {
      std::lock_guard lock(hub_->mu);
      place_ = hub_->open.insert(hub_->open.end(), this);
      listed_ = true;
    }
    guarded([&] { doWait(); });
  }

  Executor executor() { return stream_.get_executor(); }

  // On the loop: ends the connection when it waits for a request.
  void CloseIfIdle() {
    if (idle_) close();
  }

  // On the loop, at the end of Shutdown.
  void ForceClose() {
    error_code ec;
    stream_.socket().close(ec);
  }

  const Request& request() const override { return req_; }

  void MarkCustomer() override { customer_ = true; }

  void ReadBody(std::size_t limit, std::function<void(Result<std::string>)> done) override {
    auto self = shared_from_this();
    if (parser_->is_done()) {
      bodyRead_ = true;
      net::post(stream_.get_executor(), [done = std::move(done)] { done(std::string()); });
      return;
    }
    if (auto length = parser_->content_length(); length && *length > limit) {
      net::post(stream_.get_executor(),
                [done = std::move(done)] { done(Fail("http: request body too large")); });
      return;
    }
    parser_->body_limit(limit);
    auto read = [self, done = std::move(done)]() mutable {
      self->stream_.expires_at(self->requestStart_ + self->hub_->timeouts.Request);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self, done = std::move(done)](error_code ec, std::size_t) {
                         self->guarded([&] {
                           self->touch();
                           if (ec) {
                             done(Fail("http: reading the body: " + ec.message()));
                             return;
                           }
                           self->bodyRead_ = true;
                           self->buffer_.shrink_to_fit();
                           self->held_.Hold(self->heldNow());
                           done(std::move(self->parser_->body));
                         });
                       });
    };
    // A client that asked to be told may wait for us before it sends the body.
    if (parser_->expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(headDone_ + hub_->timeouts.Write);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self, read = std::move(read)](error_code ec, std::size_t) mutable {
                         self->guarded([&] {
                           if (ec) return self->close();
                           read();
                         });
                       });
      return;
    }
    read();
  }

  void Reply(Response response) override {
    // Most answers are given on the loop itself and are written at once; what the pool made
    // is queued to the loop.
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), r = std::move(response)]() mutable {
      self->guarded([&] { self->doWrite(r); });
    });
  }

 private:
  // Runs a step of the connection. Whatever a step throws (memory running out, a fault of ours)
  // ends this connection with one log line and leaves the loop and every other connection be.
  template <class F>
  void guarded(F&& step) noexcept {
    Guarded(std::forward<F>(step), [this](std::string_view what) { fault(what); });
  }

  void fault(std::string_view what) noexcept {
    try {
      hub_->logger->Printf("ui: connection closed after an internal error: " + std::string(what));
    } catch (...) {
    }
    close();
  }

  // Frees what the last request's texts took: assigning an empty one would keep their room.
  void forgetRequest() {
    Request gone;
    std::swap(req_, gone);
  }

  // The room this connection's buffers take for what its client sent.
  std::size_t heldNow() const {
    std::size_t n = buffer_.capacity() + allocated(req_.method) + allocated(req_.host) + allocated(req_.path) +
                    allocated(req_.query) + allocated(req_.token) + allocated(req_.acceptLanguage) +
                    allocated(req_.acceptEncoding) +
                    allocated(req_.secFetchSite) + allocated(req_.secFetchMode) + allocated(req_.secFetchDest);
    if (parser_) n += parser_->held();
    return n;
  }

  // Waits for the first bytes of the next request. Until they come the connection is idle: it
  // costs no thread, keeps nothing of the last request, and Shutdown may close it. What the
  // client already sent of the next request moves into a buffer of its own size.
  void doWait() {
    idle_ = true;
    if (hub_->stopping) return close();
    forgetRequest();
    buffer_.shrink_to_fit();
    if (!held_.Hold(heldNow())) return;
    if (buffer_.size() > 0) return doReadHead();
    stream_.expires_at(first_ ? accepted_ + hub_->timeouts.Head : Clock::now() + hub_->timeouts.Idle);
    stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->guarded([&] {
        self->buffer_.commit(n);
        if (ec || self->hub_->stopping) return self->close();
        self->touch();
        self->doReadHead();
      });
    });
  }

  void doReadHead() {
    idle_ = false;
    requestStart_ = first_ ? accepted_ : Clock::now();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    headBytes_ = 0;
    // The body's limit is the handler's to decide, once it has looked at the head.
    parser_->body_limit(boost::none);
    stream_.expires_at(requestStart_ + std::min(hub_->timeouts.Head, hub_->timeouts.Request));
    readHeadPart();
  }

  // The head arrives in parts, and each is handed to the parser here rather than by the HTTP
  // library's read, which goes on reading for as long as a head is unfinished. The parser
  // takes each field as soon as it is whole and forgets it, so its own limit only sees the
  // field in progress: the head as a whole is counted here. What the connection holds is
  // counted against the process's budget before the next part is read, so the connection
  // holding the most goes first when strangers together hold too much.
  void readHeadPart() {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      headBytes_ += used;
      if (parser_->is_header_done()) return onHead({});
      if (ec && ec != http::error::need_more) return onHead(ec);
    }
    if (headBytes_ + buffer_.size() >= kHeaderLimit) return onHead(http::error::header_limit);
    const std::size_t room = std::min(beast::read_size(buffer_, 65536), kHeaderLimit - headBytes_);
    const auto space = buffer_.prepare(room);
    if (!held_.Hold(heldNow())) return;
    stream_.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->guarded([&] {
        self->buffer_.commit(n);
        if (ec) return self->close();
        self->touch();
        self->readHeadPart();
      });
    });
  }

  void onHead(error_code ec) {
    first_ = false;
    headDone_ = Clock::now();
    bodyRead_ = false;
    replied_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return sendError(431, "431 Request Header Fields Too Large");
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return sendError(400, "400 Bad Request");
    }
    if (ec) return close();

    const RequestParser& p = *parser_;
    req_ = Request{};
    req_.method = p.methodText;
    std::optional<std::string> absoluteHost;
    std::string_view rawPath, rawQuery;
    if (!SplitTarget(p.target, absoluteHost, rawPath, rawQuery)) {
      return sendError(400, "400 Bad Request");
    }
    auto path = PathUnescape(rawPath);
    if (!path) return sendError(400, "400 Bad Request");
    if (p.hostCount > 1) return sendError(400, "400 Bad Request");
    req_.host = absoluteHost ? *absoluteHost : p.host;
    req_.path = std::move(*path);
    req_.query = std::string(rawQuery);
    req_.token = p.token.value_or("");
    req_.acceptLanguage = p.acceptLanguage.value_or("");
    req_.acceptEncoding = p.acceptEncoding;
    req_.secFetchSite = p.secFetchSite.value_or("");
    req_.secFetchMode = p.secFetchMode.value_or("");
    req_.secFetchDest = p.secFetchDest.value_or("");
    std::string().swap(parser_->target);
    bodyRead_ = p.is_done();
    // The head is read: what is left in the buffer is the body's, in a buffer of its size.
    buffer_.shrink_to_fit();
    if (!held_.Hold(heldNow())) return;
    if (hub_->stopping) return close();
    hub_->server->ServeHTTP(shared_from_this());
  }

  // An answer to a request that could not be read, with the headers of every other answer; the
  // connection closes after it.
  void sendError(int status, std::string_view text) {
    Response r;
    securityHeaders(r, "");
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    broken_ = true;
    doWrite(r);
  }

  void doWrite(const Response& r) {
    if (replied_ || closed_) return;
    replied_ = true;
    const bool head = !broken_ && parser_->method == http::verb::head;
    // A refusal ends the connection: whoever was refused gets no second try on our time.
    refused_ = r.status >= 400;
    keep_ = !broken_ && !refused_ && bodyRead_ && parser_->keep_alive() && !hub_->stopping;
    const bool http10 = !broken_ && parser_->version == 10;
    serializeResponse(r, head, keep_, http10, out_);

    stream_.expires_at(headDone_ + hub_->timeouts.Write);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->guarded([&] {
        self->releaseAnswer();
        if (ec) return self->close();
        if (self->keep_) {
          self->parser_.reset();
          return self->doWait();
        }
        if (!self->bodyRead_ || self->broken_ || self->refused_) return self->linger();
        self->close();
      });
    });
  }

  // A small answer's room is kept for the next one; a page or a file is not held by a
  // connection that may now sit idle for minutes.
  void releaseAnswer() {
    if (out_.capacity() > kKeptAnswerRoom) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  }

  // After an answer to a request whose rest we never read, what the client still sends is
  // drained for a moment, so that closing does not reset the connection before the client has
  // read the answer.
  void linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    parser_.reset();
    forgetRequest();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    held_.Hold(0);
    drain();
  }

  // The read buffer is not needed for anything else any more; what is read is thrown away.
  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->guarded([&] {
        self->drained_ += n;
        if (ec || self->drained_ > kLingerBytes) return self->close();
        self->drain();
      });
    });
  }

  void close() noexcept {
    idle_ = false;
    closed_ = true;
    (void)held_.Hold(0);
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    unlist();
  }

  // An answer is being made for a request that was read whole: a join waiting for the portal.
  bool answerPending() const { return bodyRead_ && !replied_ && !closed_ && !first_; }

  // Moves the connection to the back of the open list: it is the most recently active.
  void touch() {
    std::lock_guard lock(hub_->mu);
    if (listed_) hub_->open.splice(hub_->open.end(), hub_->open, place_);
  }

  void unlist() noexcept {
    std::lock_guard lock(hub_->mu);
    if (!listed_) return;
    hub_->open.erase(place_);
    listed_ = false;
    hub_->cv.notify_all();
  }

  const std::shared_ptr<Hub> hub_;
  Stream stream_;
  beast::flat_buffer buffer_;
  HeldBytes held_;
  const Clock::time_point accepted_;
  std::optional<RequestParser> parser_;
  std::string out_;  // the answer being written
  Request req_;
  Clock::time_point requestStart_;
  Clock::time_point headDone_;
  std::list<Connection*>::iterator place_;  // in hub_->open while listed_; guarded by hub_->mu
  bool listed_ = false;                     // guarded by hub_->mu
  bool first_ = true;
  bool idle_ = false;
  bool customer_ = false;  // one of its requests carried the token (MarkCustomer)
  bool bodyRead_ = false;
  bool replied_ = false;
  bool keep_ = false;
  bool broken_ = false;
  bool refused_ = false;
  bool closed_ = false;
  std::size_t drained_ = 0;
  std::size_t headBytes_ = 0;  // of the head being read, handed to the parser so far
};

void serveConnection(const std::shared_ptr<Hub>& hub, Socket socket) {
  std::make_shared<Connection>(hub, std::move(socket))->Run();
}

std::shared_ptr<Connection> keepAlive(Connection* c) { return c->weak_from_this().lock(); }

void closeIfIdle(Connection& c) { c.CloseIfIdle(); }

void forceClose(Connection& c) { c.ForceClose(); }

}  // namespace corvane::ui::transport
