// The HTTP transport of the window server: the loopback listener, one asynchronous connection
// object per client, time-outs and graceful shutdown. This is the only file that uses the HTTP
// library, which keeps the rest of the window quick to build and easy to test.
//
// All connections are served on the agent's one loop thread, so a connection needs no strand:
// its handlers never run concurrently. What other threads hand to a connection (an answer
// made on the pool, Shutdown) is posted to the loop. A connection owns its socket; it keeps
// itself alive through the handler it has pending and ends itself when a read or write fails
// or times out.
//
// Any local program can connect, so what a client sends is a budget, never a promise: a
// deadline is armed before every read and write; a head is bounded as a whole and counted in
// the process's byte budget while it arrives (the room its buffers take, not the bytes in them);
// an answered connection keeps neither its request nor a large buffer; a refusal closes its
// connection; at most limits::kWindowConnections are open, the one active longest ago giving
// way to a newcomer, so the customer's browser always gets in; and whatever a step throws ends
// its connection only.
//
// Every account on this computer can reach 127.0.0.1, and the window's token is the only thing
// a program of another account would need. So, where the kernel can tell, a connection is
// kept only when the other end belongs to the agent's own account; any other is closed at the
// accept, before a byte of it is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/budget.hpp"
#include "base/loop.hpp"

#include "ui/exchange.hpp"
#include "ui/http_util.hpp"
#include "ui/peer_account.hpp"
#include "ui/server.hpp"

namespace corvane::ui {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Executor = LoopExecutor;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;

// A browser sends every cookie of 127.0.0.1, whichever local program set it, so a head can be
// large. The buffer grows only as far as a request needs.
constexpr std::size_t kHeaderLimit = limits::kWindowHeadBytes;
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 32 * 1024;
// After an answer to a request whose body we never read, the rest of it is drained for a
// moment so that closing the socket does not reset the connection before the client has
// read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// What a connection keeps of its last answer's buffer for the next one: an API answer fits.
constexpr std::size_t kKeptAnswerRoom = limits::kWindowIdleBytes;

class Connection;

// The room a string took from the allocator: none while it fits in the string itself.
std::size_t allocated(const std::string& s) {
  static const std::size_t kInPlace = std::string().capacity();
  return s.capacity() > kInPlace ? s.capacity() : 0;
}

// What the listener and its connections share. Connections hold it by a shared pointer: the
// loop outlives the server, and a connection's last handler may run after the server is gone.
struct Hub {
  Hub(Server* s, ServerTimeouts t, std::shared_ptr<log::Logger> l, Executor ex)
      : server(s), timeouts(t), logger(std::move(l)), acceptor(ex), acceptRetry(ex), refusalCount(ex) {}

  // Read on the loop only while `stopping` is false; Shutdown sets it on the loop before the
  // server may go.
  Server* const server;
  const ServerTimeouts timeouts;
  const std::shared_ptr<log::Logger> logger;

  std::mutex mu;
  std::condition_variable cv;  // told when a connection ends
  // The open connections, the one that was active longest ago first. Guarded by mu; changed on
  // the loop only, read by Shutdown from its own thread.
  std::list<Connection*> open;

  std::atomic<bool> stopping{false};
  bool shutDown = false;  // touched only by Shutdown and the destructor
  int port = 0;

  Acceptor acceptor;
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor> acceptRetry;
  AcceptBackoff backoff;  // on the loop only

  // Set by Start when the kernel can tell who connects; empty: every account's connection is
  // served and only the token keeps strangers out. Used on the loop only.
  std::optional<PeerAccounts> accounts;
  uid_t uid = 0;  // the agent's own account
  RefusalLog refusals;  // on the loop only
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor> refusalCount;
  bool refusalCountArmed = false;  // on the loop only
};

// Keeps of a request head only what the window looks at. The HTTP library's own message type
// stores every field, limits each to 64 KiB by throwing, and costs an allocation per field;
// a browser that carries many cookies of 127.0.0.1 sends long fields, and a stranger may send
// a million short ones. Here a field is only looked at, so the head is bounded by its one limit.
class RequestParser final : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string methodText;
  std::string target;
  int version = 11;
  int hostCount = 0;
  std::string host;       // the first Host field
  std::optional<std::string> token;  // the first X-Corvane-Token field
  std::optional<std::string> acceptLanguage;  // the first Accept-Language field
  std::string acceptEncoding;  // the Accept-Encoding fields, as one list
  std::optional<std::string> secFetchSite;  // the first Sec-Fetch-Site field
  std::optional<std::string> secFetchMode;  // the first Sec-Fetch-Mode field
  std::optional<std::string> secFetchDest;  // the first Sec-Fetch-Dest field
  bool expectContinue = false;
  std::string body;

  // The room the kept parts of the head and the body take.
  std::size_t held() const {
    return allocated(methodText) + allocated(target) + allocated(host) + (token ? allocated(*token) : 0) +
           (acceptLanguage ? allocated(*acceptLanguage) : 0) + allocated(acceptEncoding) +
           (secFetchSite ? allocated(*secFetchSite) : 0) + (secFetchMode ? allocated(*secFetchMode) : 0) +
           (secFetchDest ? allocated(*secFetchDest) : 0) +
           allocated(body);
  }

 private:
  void on_request_impl(http::verb m, beast::string_view methodString, beast::string_view t, int v,
                       error_code&) override {
    method = m;
    methodText.assign(methodString.data(), methodString.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    if (name == http::field::host) {
      if (hostCount++ == 0) host.assign(value.data(), value.size());
    } else if (name == http::field::accept_language) {
      if (!acceptLanguage) acceptLanguage.emplace(value.data(), value.size());
    } else if (name == http::field::accept_encoding) {
      appendListField(acceptEncoding, value);
    } else if (name == http::field::expect) {
      expectContinue = expectContinue || beast::iequals(value, "100-continue");
    } else if (!token && beast::iequals(nameText, "X-Corvane-Token")) {
      token.emplace(value.data(), value.size());
    } else if (!secFetchSite && beast::iequals(nameText, "Sec-Fetch-Site")) {
      secFetchSite.emplace(value.data(), value.size());
    } else if (!secFetchMode && beast::iequals(nameText, "Sec-Fetch-Mode")) {
      secFetchMode.emplace(value.data(), value.size());
    } else if (!secFetchDest && beast::iequals(nameText, "Sec-Fetch-Dest")) {
      secFetchDest.emplace(value.data(), value.size());
    }
  }
  // Repeated fields of a list mean the same as one field holding them all. A browser's list is a
  // few dozen bytes; past 1 KiB the rest is dropped, which at worst costs a stranger the
  // compressed form or the short answer of a matching validator.
  static void appendListField(std::string& list, beast::string_view value) {
    constexpr std::size_t kListLimit = 1024;
    if (list.size() >= kListLimit) return;
    if (!list.empty()) list += ", ";
    list.append(value.data(), std::min(value.size(), kListLimit + 2 - list.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_finish_impl(error_code&) override {}
};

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

// Logs the counts of refusals whose quiet minute is over, then waits for the next one.
void armRefusalCount(const std::shared_ptr<Hub>& hub) {
  auto next = hub->refusals.NextDue();
  if (hub->refusalCountArmed || !next) return;
  hub->refusalCountArmed = true;
  hub->refusalCount.expires_at(*next);
  hub->refusalCount.async_wait([hub](error_code ec) {
    hub->refusalCountArmed = false;
    if (ec || hub->stopping) return;
    for (const auto& line : hub->refusals.Due(Clock::now())) hub->logger->Printf(line);
    armRefusalCount(hub);
  });
}

// Keeps a freshly accepted connection when its other end belongs to the agent's own account,
// or when the kernel cannot tell at all. Otherwise closes it unread: also when the lookup
// fails, since a connection whose other end the kernel no longer knows has nobody to serve.
bool admitAccount(const std::shared_ptr<Hub>& hub, Socket& socket) {
  if (!hub->accounts) return true;
  auto owner = hub->accounts->OwnerOfPeer(socket.native_handle());
  if (owner && *owner == hub->uid) return true;
  error_code ec;
  socket.close(ec);
  if (!owner) return false;
  const auto now = Clock::now();
  for (const auto& line : hub->refusals.Due(now)) hub->logger->Printf(line);
  if (auto line = hub->refusals.Refused(*owner, now)) hub->logger->Printf(*line);
  armRefusalCount(hub);
  return false;
}

// Whether the kernel tells this process's account for a connection of its own to the window,
// asked through `listener` itself before the loop accepts anything: connects, accepts and
// looks the other end up. The working lookup when it does; nothing otherwise.
std::optional<PeerAccounts> accountsThatWork(int listener, const tcp::endpoint& at) {
  auto accounts = PeerAccounts::Open();
  if (!accounts) return std::nullopt;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return std::nullopt;
  std::optional<uid_t> owner;
  if (::connect(client, at.data(), static_cast<socklen_t>(at.size())) == 0) {
    // Connecting over loopback completes at once; the wait only guards against a kernel that
    // behaves otherwise.
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 2000) == 1) {
      const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (served >= 0) {
        if (auto found = accounts->OwnerOfPeer(served)) owner = *found;
        ::close(served);
      }
    }
  }
  ::close(client);
  if (!owner || *owner != ::geteuid()) return std::nullopt;
  return std::move(*accounts);
}

void doAccept(const std::shared_ptr<Hub>& hub) {
  hub->acceptor.async_accept([hub](error_code ec, Socket socket) {
    if (hub->stopping) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // A client that gave up before the accept is no reason to stop accepting, not even for
      // a moment: under a churn of connections the queue would overflow, and a customer's
      // dropped connection waits a whole second for its retry.
      if (AcceptFailedForOneConnection(ec)) return doAccept(hub);
      if (!AcceptLacksResources(ec)) {
        hub->logger->Printf("ui: server stopped: " + ec.message());
        return;
      }
      // Out of descriptors or memory for a moment: pause, then try again, rather than give up
      // or spin on the loop that every other connection shares.
      hub->acceptRetry.expires_after(hub->backoff.Next());
      hub->acceptRetry.async_wait([hub](error_code wait) {
        if (!wait && !hub->stopping) doAccept(hub);
      });
      return;
    }
    hub->backoff.Reset();
    if (!admitAccount(hub, socket)) return doAccept(hub);
    try {
      std::make_shared<Connection>(hub, std::move(socket))->Run();
    } catch (const std::exception& e) {
      // No memory for one more connection: it is refused, the rest go on.
      hub->logger->Printf(std::string("ui: connection refused: ") + e.what());
    }
    doAccept(hub);
  });
}

// Runs `fn` on the loop and waits for it, at most a few seconds: a loop that no longer runs
// cannot run it, and then nothing else runs there either.
void onLoopAndWait(const Executor& ex, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  net::post(ex, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  ran.wait_for(std::chrono::seconds(5));
}

}  // namespace

struct Server::Net : Hub {
  using Hub::Hub;
};

Result<void> Server::Start() {
  if (srv_) return Fail("ui: listen: the server is already started");
  auto hub = std::make_shared<Net>(this, opts_.Timeouts, opts_.Logger, opts_.Runtime->Loop());
  error_code ec;
  // A fresh random address is tried again a few times should one be taken, which only a program
  // holding every port of it could do.
  const bool random = opts_.Address.empty();
  std::string address = opts_.Address;
  tcp::endpoint endpoint;
  for (int attempt = 0; attempt < (random ? 8 : 1); ++attempt) {
    if (random) {
      auto drawn = RandomLoopbackAddress();
      if (!drawn) return Fail(Error::Wrap("ui: listen: no random address: ", drawn.error()));
      address = std::move(*drawn);
    }
    ec.clear();
    endpoint = tcp::endpoint(net::ip::make_address_v4(address, ec), static_cast<unsigned short>(opts_.Port));
    if (ec) return Fail("ui: listen: " + address + ": " + ec.message());
    if (hub->acceptor.is_open()) hub->acceptor.close(ec);
    hub->acceptor.open(endpoint.protocol(), ec);
    if (!ec) hub->acceptor.bind(endpoint, ec);
    if (!ec) hub->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec != net::error::address_in_use) break;
  }
  if (ec) {
    return Fail("ui: listen: listen tcp " + address + ":" + std::to_string(opts_.Port) + ": " +
                ec.message());
  }
  hub->port = hub->acceptor.local_endpoint(ec).port();
  if (ec) return Fail("ui: listen: " + ec.message());
  hostWant_ = address + ":" + std::to_string(hub->port);
  hub->uid = ::geteuid();
  hub->accounts = accountsThatWork(hub->acceptor.native_handle(), tcp::endpoint(endpoint.address(), hub->port));
  if (!hub->accounts) {
    logf("ui: this computer cannot tell which account connects to the window; other accounts are "
         "kept out by the token alone");
  }

  net::post(hub->acceptor.get_executor(), [hub] { doAccept(hub); });
  srv_ = std::move(hub);
  logf("ui: window served at http://" + hostWant_ + "/ (token in the address the browser was given)");
  return {};
}

void Server::ServeSocket(int fd) {
  std::shared_ptr<Hub> hub = srv_;
  net::post(hub->acceptor.get_executor(), [hub, fd] {
    Socket socket(hub->acceptor.get_executor());
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    try {
      std::make_shared<Connection>(hub, std::move(socket))->Run();
    } catch (const std::exception& e) {
      hub->logger->Printf(std::string("ui: connection refused: ") + e.what());
    }
  });
}

Server::Server(Options options, std::string token, std::string launch, std::string rendezvous,
               std::string index, bool useNonce, FileTree files, Catalogue catalogue)
    : opts_(std::move(options)),
      token_(std::move(token)),
      launch_(std::move(launch)),
      index_(std::move(index)),
      rendezvous_(std::move(rendezvous)),
      useNonce_(useNonce),
      files_(std::move(files)),
      catalogue_(std::move(catalogue)) {}

int Server::Port() const { return srv_ ? srv_->port : 0; }

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(hooksMu_);
    closed_ = true;
  }
  if (!srv_ || srv_->shutDown) return {};
  std::shared_ptr<Hub> hub = srv_;
  hub->shutDown = true;
  hub->stopping = true;
  net::post(hub->acceptor.get_executor(), [hub] {
    error_code ec;
    hub->acceptor.close(ec);
    hub->acceptRetry.cancel();
    hub->refusalCount.cancel();
    for (const auto& line : hub->refusals.Rest()) hub->logger->Printf(line);
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(hub->mu);
      for (Connection* c : hub->open) {
        if (auto alive = c->weak_from_this().lock()) live.push_back(std::move(alive));
      }
    }
    for (auto& c : live) c->CloseIfIdle();
  });

  bool drained;
  {
    std::unique_lock lock(hub->mu);
    drained = hub->cv.wait_until(lock, deadline, [&hub] { return hub->open.empty(); });
  }
  // Whatever still runs is cut off. Once this has run on the loop, no handler of ours calls
  // into the server any more, so the owner may destroy it. A connection whose join is still with
  // the portal lives on until the join returns, and then only closes.
  onLoopAndWait(hub->acceptor.get_executor(), [hub] {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(hub->mu);
      for (Connection* c : hub->open) {
        if (auto alive = c->weak_from_this().lock()) live.push_back(std::move(alive));
      }
    }
    for (auto& c : live) c->ForceClose();
  });
  if (!drained) return Fail("context deadline exceeded");
  return {};
}

Server::~Server() {
  if (srv_) (void)Shutdown(Clock::now());
}

}  // namespace corvane::ui
