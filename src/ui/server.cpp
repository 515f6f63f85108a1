// Creation, routing, the page and the static files of the window server. The HTTP transport
// is in transport.cpp, the JSON API in api.cpp.
#include "ui/server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "json/json.hpp"
#include "ui/embedded.hpp"
#include "ui/exchange.hpp"
#include "ui/http_util.hpp"
#include "ui/page.hpp"

extern char** environ;

namespace corvane::ui {
namespace {

constexpr std::string_view kTokenPlaceholder = "%%TOKEN%%";
constexpr std::string_view kNoncePlaceholder = "%%NONCE%%";

// What a browser gets for "/" without this run's token, typically a tab left over from an
// earlier run: a page that carries nothing of the window.
constexpr std::string_view kRefusalPage =
    "<!doctype html><meta charset=utf-8><title>KEST Corvane</title>"
    "<p style=\"font:16px system-ui;margin:2em\">This window can only be opened by KEST Corvane "
    "itself. Close this tab and use the window the program opened. If it did not open one, "
    "start the program again.</p>";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// What the catalogue calls the text for a launch address that was used already.
constexpr std::string_view kLaunchUsedKey = "launch.used";
constexpr std::string_view kLaunchTitleKey = "launch.title";

// Compares every byte whatever the first difference, so the time taken tells nothing about
// how much of a guessed secret was right.
bool sameSecret(std::string_view candidate, std::string_view secret) {
  if (candidate.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(candidate[i] ^ secret[i]);
  }
  return diff == 0;
}

// The plain-text error answer: the text and a line feed, and no length from an earlier step.
void plainError(Response& r, int status, std::string_view text) {
  r.Del("Content-Length");
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.status = status;
  r.body = std::string(text) + "\n";
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(Options options) {
  auto page = EmbeddedFile("web/index.html");
  if (!page) {
    return Fail(Error::Wrap("ui: the window's page is missing from this build: ",
                            Error("open web/index.html: file does not exist")));
  }
  return newWithIndex(*page, std::move(options));
}

Result<std::shared_ptr<Server>> Server::newWithIndex(std::string_view page, Options options,
                                                     FileTree files) {
  if (!options.Runtime) return Fail("ui: Options.Runtime is required");
  if (!options.State) return Fail("ui: Options.State is required");
  if (!options.Logger) options.Logger = std::make_shared<log::DiscardLogger>();
  if (page.find(kTokenPlaceholder) == std::string_view::npos) {
    return Fail("ui: index.html carries no " + std::string(kTokenPlaceholder) + " placeholder");
  }
  auto token = randomToken(24);
  if (!token) return Fail(Error::Wrap("ui: no random token: ", token.error()));
  auto launch = randomToken(16);
  if (!launch) return Fail(Error::Wrap("ui: no random token: ", launch.error()));
  std::string index = replaceAll(page, kTokenPlaceholder, *token);
  bool useNonce = pageCarriesNonceAttribute(index);
  const bool compiledIn = !files;
  if (compiledIn) files = EmbeddedFile;
  // A catalogue that cannot be read leaves the page as it stands, for the script to fill, and
  // the used launch address says its key.
  Catalogue catalogue;
  if (auto file = files("web/i18n.json")) catalogue = Catalogue::Parse(*file);
  ViewTable views;
  if (auto file = files("web/views.json")) views = ViewTable::Parse(*file);
  std::shared_ptr<Server> s(new Server(std::move(options), std::move(*token), std::move(*launch),
                                       std::move(index), useNonce, std::move(files), std::move(catalogue)));
  s->views_ = std::move(views);
  if (compiledIn) s->stored_ = EmbeddedStored;
  s->loadPersisted();
  return s;
}

bool Server::pageCarriesNonceAttribute(std::string_view page) {
  return page.find("nonce=\"%%NONCE%%\"") != std::string_view::npos ||
         page.find("nonce='%%NONCE%%'") != std::string_view::npos;
}

void Server::loadPersisted() {
  // The agent's own files: read only as regular files, never through a link, and no more than a
  // small file holds, so that a planted pipe or device cannot hold the start. A missing file
  // says nothing; a refused one says why once.
  const auto readOwn = [this](const char* what, const std::string& path) -> std::optional<std::string> {
    auto data = fs::ReadRegularFile(path);
    if (data) return std::move(*data);
    if (data.error().Errno() == 0) {
      logf("ui: the " + std::string(what) + " " + path + " was not used (" + data.error().message() + ")");
    }
    return std::nullopt;
  };
  if (auto lang = readOwn("language file", opts_.LangPath)) {
    std::string_view code = TrimSpace(*lang);
    if (IsLangCode(code)) {
      opts_.State->SetLang(std::string(code));
      langChosen_ = true;
    }
  }
  if (auto record = readOwn("terms record", opts_.TermsAcceptedPath)) {
    // Only "accepted" counts: a record of another agent or terms version is accepted alike.
    bool accepted = false;
    if (json::DecodeRecord(*record, false, {{"accepted", &accepted}}) && accepted) {
      opts_.State->SetAcceptedTerms(true);
    }
  }
}

bool Server::tokenMatches(std::string_view candidate) const { return sameSecret(candidate, token_); }

std::string Server::URL() const { return "http://" + hostWant_ + "/?t=" + token_; }

std::string Server::LaunchURL() const { return "http://" + hostWant_ + "/open/" + launch_; }

void Server::ServeHTTP(const ExchangePtr& ex) {
  const Request& req = ex->request();
  if (req.host != hostWant_) {
    Response r;
    securityHeaders(r, "");
    plainError(r, 403, "forbidden");
    ex->Reply(std::move(r));
    return;
  }
  std::string path = fs::CleanPath("/" + req.path);
  if (path == "/" || path == "/index.html") {
    serveIndex(ex);
    return;
  }
  if (path.starts_with("/api/")) {
    serveAPI(ex, std::string_view(path).substr(5));
    return;
  }
  if (path.starts_with("/open/")) {
    serveLaunch(ex, std::string_view(path).substr(6));
    return;
  }
  if (path == "/favicon.ico") {
    Response r;
    securityHeaders(r, "");
    r.status = 204;
    ex->Reply(std::move(r));
    return;
  }
  serveStatic(ex, std::string_view(path).substr(1));
}

void Server::serveIndex(const ExchangePtr& ex) {
  const Request& req = ex->request();
  Response r;
  if (req.method != "GET" && req.method != "HEAD") {
    securityHeaders(r, "");
    r.Set("Allow", "GET, HEAD");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  if (!tokenMatches(QueryValue(req.query, "t"))) {
    securityHeaders(r, "");
    r.Set("Content-Type", "text/html; charset=utf-8");
    r.status = 403;
    r.body = std::string(kRefusalPage);
    ex->Reply(std::move(r));
    return;
  }
  ex->MarkCustomer();
  std::string nonce;
  if (useNonce_) {
    // Without a nonce the page still works under the policy without one.
    if (auto n = randomToken(16)) nonce = std::move(*n);
  }
  // The page comes with its first view shown and written in the customer's language, so that the
  // browser's first paint is already the window's look; a reload shows the state of now. The
  // nonce goes into the template, before the fill brings in texts from elsewhere.
  const std::string page = nonce.empty() ? index_ : replaceAll(index_, kNoncePlaceholder, nonce);
  r.body = FillPage(page, catalogue_, views_, windowLang(req), opts_.State->Snapshot());
  securityHeaders(r, nonce);
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Content-Length", std::to_string(r.body.size()));
  r.status = 200;
  ex->Reply(std::move(r));
}

void Server::serveLaunch(const ExchangePtr& ex, std::string_view key) {
  Response r;
  securityHeaders(r, "");
  if (ex->request().method != "GET") {
    r.Set("Allow", "GET");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  // An unknown key never uses up the real one, so guessing cannot lock the customer out.
  if (sameSecret(key, launch_) && !launchUsed_.exchange(true)) {
    r.status = 303;
    r.Set("Location", "/?t=" + token_);
    ex->Reply(std::move(r));
    return;
  }
  std::call_once(launchRefusalLogged_, [this] {
    logf("ui: a launch address was asked for again, or one that was never given; answered that "
         "it opened the window once already (later ones are not logged)");
  });
  auto [lang, text] = launchUsedText(ex->request());
  // Its own title, so that in the browser's history it is never taken for the live window.
  const std::string_view title = catalogue_.Find(lang, kLaunchTitleKey).value_or("KEST Corvane");
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.status = 403;
  r.body = "<!doctype html><html lang=" + lang + (catalogue_.Dir(lang) == "rtl" ? " dir=rtl" : "") +
           "><meta charset=utf-8><title>" + EscapeHTML(title) + "</title>"
           "<p style=\"font:16px system-ui;margin:2em\">" +
           EscapeHTML(text) + "</p>";
  ex->Reply(std::move(r));
}

std::string Server::windowLang(const Request& req) const {
  // English is also the state's default, so only English that the customer chose counts as a
  // choice; any other language in the state was chosen.
  std::string lang = opts_.State->Snapshot().Lang;
  if (lang == "en" && !langChosen_) lang.clear();
  return WindowLang(catalogue_, lang, req.acceptLanguage);
}

// In the language of the window's page for this browser, else English, else the key itself.
std::pair<std::string, std::string_view> Server::launchUsedText(const Request& req) const {
  for (std::string lang : {windowLang(req), std::string("en")}) {
    if (auto text = catalogue_.Find(lang, kLaunchUsedKey)) return {lang, *text};
  }
  return {"en", kLaunchUsedKey};
}

void Server::serveStatic(const ExchangePtr& ex, std::string_view name) {
  const Request& req = ex->request();
  Response r;
  securityHeaders(r, "");
  if (req.method != "GET" && req.method != "HEAD") {
    r.Set("Allow", "GET, HEAD");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  // The page is only ever served with its token and nonce filled in, never raw.
  bool refused = name.empty() || name == "index.html" || name.ends_with('/') ||
                 name.starts_with('/');
  for (std::size_t start = 0; !refused && start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") refused = true;
    start = end + 1;
  }
  const std::string key = "web/" + std::string(name);
  const StoredFile* stored = !refused && stored_ ? stored_(key) : nullptr;
  std::string_view etag;
  bool gzip = false;
  if (stored) {
    // Either form may be sent for the same address, so caches must keep them apart; each form
    // has its own validator, and a browser's validator of one never matches the other.
    gzip = AcceptsGzip(req.acceptEncoding);
    etag = gzip ? stored->gzipEtag : stored->etag;
    r.Set("Vary", "Accept-Encoding");
    r.Set("ETag", etag);
    if (!req.ifNoneMatch.empty() && ETagMatches(req.ifNoneMatch, etag)) {
      r.status = 304;
      ex->Reply(std::move(r));
      return;
    }
  }
  std::optional<std::string_view> file;
  if (gzip) {
    file = stored->gzip();
  } else if (!refused) {
    file = files_(key);
  }
  if (!file) {
    r.Del("Vary");
    r.Del("ETag");
    plainError(r, 404, "404 page not found");
    ex->Reply(std::move(r));
    return;
  }
  r.Set("Content-Type", ContentTypeFor(name));
  if (gzip) r.Set("Content-Encoding", "gzip");
  r.Set("Content-Length", std::to_string(file->size()));
  r.status = 200;
  r.body = std::string(*file);
  ex->Reply(std::move(r));
}

void Server::OpenBrowser() {
  const std::string address = LaunchURL();
  auto started = openBrowser(address);
  const std::string bare = "http://" + hostWant_ + "/";
  if (!started) {
    // The log file keeps what it is told for weeks; the one-time address goes to the terminal
    // alone, for the customer to open by hand.
    std::string line = "Open this address in your browser: " + address + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    logf("ui: could not open the browser (" + started.error().message() +
         "). Open this address yourself: " + bare +
         " (the full address, good for one use, is shown in the terminal)");
    return;
  }
  logf("ui: browser opened at " + bare);
}

Result<void> Server::openBrowser(const std::string& address) {
  const std::string prefix = opts_.Browser + ": ";
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return Fail(Error::FromErrno(prefix, err));
  }
  // The browser gets none of our sockets or files and no terminal output of ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The agent blocks SIGINT and SIGTERM in every thread to take them through its stop context;
  // a blocked mask survives exec, so the browser must start with an empty one or it could not
  // be stopped by those signals.
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(Error::FromErrno(prefix, err));
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The agent ignores SIGPIPE, and an ignored signal survives exec too: the browser gets the
  // default back, as any program started from a shell has it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = opts_.Browser;
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail(Error::FromErrno(prefix, err));
  reapWhenDone(pid);
  return {};
}

void Server::reapWhenDone(int pid) {
  // The opener usually hands the address to a running browser and exits at once. Its process
  // descriptor becomes readable when it has exited, so the loop reaps it without a thread of
  // its own. Without a descriptor the exited opener stays a zombie until we exit; harmless.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(opts_.Runtime->Loop(), fd);
  watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [watch, pid](boost::system::error_code) {
                      int status = 0;
                      while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
                      }
                    });
}

}  // namespace corvane::ui
